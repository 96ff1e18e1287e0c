#pragma once
// SRTP and frame-encryption switches of a peer connection: a plain value.

namespace platform::webrtc {

struct RTCCryptoOptions {
  bool srtpEnableGcmCryptoSuites = false;
  bool srtpEnableAes128Sha1_32CryptoCipher = false;
  bool srtpEnableEncryptedRtpHeaderExtensions = false;
  bool sframeRequireFrameEncryption = false;

  bool operator==(const RTCCryptoOptions&) const = default;
};

}  // namespace platform::webrtc
