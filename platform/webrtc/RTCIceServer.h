/*
 * Carries the URLs, optional login and TLS settings of one ICE server as data without behaviour;
 * equality compares them field by field.
 */
#pragma once
// An ICE server of a peer-connection configuration: a plain value.

#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

struct RTCIceServer {
  std::vector<std::string> urlStrings;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  RTCTlsCertPolicy tlsCertPolicy = RTCTlsCertPolicy::secure;
  std::optional<std::string> hostname;
  std::vector<std::string> tlsAlpnProtocols;
  std::vector<std::string> tlsEllipticCurves;

  RTCIceServer() = default;
  // Explicit, so a bare list of URLs does not silently turn into a server. The TLS and hostname
  // fields keep their defaults.
  explicit RTCIceServer(std::vector<std::string> urls,
                        std::optional<std::string> user = std::nullopt,
                        std::optional<std::string> password = std::nullopt)
      : urlStrings(std::move(urls)), username(std::move(user)), credential(std::move(password)) {}

  bool operator==(const RTCIceServer&) const = default;
};

}  // namespace platform::webrtc
