#pragma once
// The engine's process-wide WebRTC factory and its object helpers. Every operation makes its
// WebRTC call synchronously on the WebRTC queue (webRTCQueue()), so none may be called from that
// queue. The engine's static creation operations (Engine::createPeerConnection, ...) are these.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Types/AudioEncoding.h"
#include "Pelorix/Types/VideoEncoding.h"
#include "platform/webrtc/RTCDataBuffer.h"
#include "platform/webrtc/RTCDataChannelConfiguration.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "platform/webrtc/RTCRtpEncodingParameters.h"
#include "platform/webrtc/RTCSessionDescription.h"
#include "platform/webrtc/RTCVideoCapturer.h"
#include "platform/webrtc/RTCVideoCodecFactory.h"

namespace pelorix::sdk {

// Every H.264 entry of a codec list replaced by the level-5 constrained-baseline description
// (the same object each time); other entries and the order unchanged.
std::vector<platform::webrtc::RTCVideoCodecInfo> rewriteCodecsIfNeeded(
    const std::vector<platform::webrtc::RTCVideoCodecInfo>& codecs);

class VideoEncoderFactory : public platform::webrtc::RTCDefaultVideoEncoderFactory {
 public:
  std::vector<platform::webrtc::RTCVideoCodecInfo> supportedCodecs() const override;
};

class VideoDecoderFactory : public platform::webrtc::RTCDefaultVideoDecoderFactory {
 public:
  std::vector<platform::webrtc::RTCVideoCodecInfo> supportedCodecs() const override;
};

class VideoEncoderFactorySimulcast : public platform::webrtc::RTCVideoEncoderFactorySimulcast {
 public:
  using platform::webrtc::RTCVideoEncoderFactorySimulcast::RTCVideoEncoderFactorySimulcast;
  std::vector<platform::webrtc::RTCVideoCodecInfo> supportedCodecs() const override;
};

class WebRTCFactory {
 public:
  // Read once, when the factory is made; later changes have no effect on it.
  static bool bypassVoiceProcessing();
  static void setBypassVoiceProcessing(bool value);

  // "profile-level-id" of constrained baseline level 5, "level-asymmetry-allowed" "1",
  // "packetization-mode" "1". None (after the error log "failed to generate profileLevelId")
  // when libwebrtc gives no profile-level-id.
  static const std::optional<platform::webrtc::RTCVideoCodecInfo>& h264BaselineLevel5CodecInfo();

  // Made on first use, on the WebRTC queue, and kept for the process.
  static platform::webrtc::RTCPeerConnectionFactory& peerConnectionFactory();

  static std::shared_ptr<platform::webrtc::RTCPeerConnection> createPeerConnection(
      const platform::webrtc::RTCConfiguration& configuration, const platform::webrtc::RTCMediaConstraints& constraints);
  static std::shared_ptr<platform::webrtc::RTCVideoSource> createVideoSource(bool forScreenShare);
  static std::shared_ptr<platform::webrtc::RTCVideoTrack> createVideoTrack(
      const std::shared_ptr<platform::webrtc::RTCVideoSource>& source);
  static std::shared_ptr<platform::webrtc::RTCAudioSource> createAudioSource(
      const std::optional<platform::webrtc::RTCMediaConstraints>& constraints);
  static std::shared_ptr<platform::webrtc::RTCAudioTrack> createAudioTrack(
      const std::shared_ptr<platform::webrtc::RTCAudioSource>& source);
  static platform::webrtc::RTCDataChannelConfiguration createDataChannelConfiguration(bool ordered, int32_t maxRetransmits);
  static platform::webrtc::RTCDataBuffer createDataBuffer(const std::vector<uint8_t>& data);
  // Throws what the candidate JSON parser throws (see IceCandidate).
  static platform::webrtc::RTCIceCandidate createIceCandidate(const std::string& fromJsonString);
  static platform::webrtc::RTCSessionDescription createSessionDescription(platform::webrtc::RTCSdpType type,
                                                                          const std::string& sdp);
  static std::shared_ptr<platform::webrtc::RTCVideoCapturer> createVideoCapturer();

  // Active flag and rid always; scale when given; the encoding's maximum bit rate (and, for a
  // video encoding, its maximum frame rate) when given. Absent arguments keep the defaults.
  static platform::webrtc::RTCRtpEncodingParameters createRtpEncodingParameters(
      std::optional<std::string> rid, std::optional<VideoEncoding> encoding, std::optional<double> scaleDownBy,
      bool active);
  static platform::webrtc::RTCRtpEncodingParameters createRtpEncodingParameters(
      std::optional<std::string> rid, std::optional<AudioEncoding> encoding, std::optional<double> scaleDownBy,
      bool active);

  // A fresh random UUID text (upper-case, 8-4-4-4-12), used as track id.
  static std::string makeUUID();
};

}  // namespace pelorix::sdk
