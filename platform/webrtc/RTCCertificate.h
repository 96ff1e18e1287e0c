#pragma once
// A DTLS certificate in PEM form: a plain value.

#include <string>

namespace platform::webrtc {

struct RTCCertificate {
  std::string privateKey;   // PEM
  std::string certificate;  // PEM

  bool operator==(const RTCCertificate&) const = default;
};

}  // namespace platform::webrtc
