#pragma once
// STOPGAP: stand-ins for shared helpers that another branch is building (the connect options and
// the signalling URL builder). Everything the signalling client needs of them is here and nowhere else; when the
// real ones land, delete this file and its source and point SignalClient.cpp at them.

#include <optional>
#include <string>

#include "Pelorix/Types/ProtocolVersion.h"
#include "Pelorix/Types/ReconnectMode.h"
#include "platform/foundation/URL.h"
#include "platform/webrtc/RTCConfiguration.h"

namespace pelorix::sdk {

// The connect options, as far as the signalling client reads them.
struct ConnectOptions {
    bool autoSubscribe = true;
    std::optional<std::string> publishOnlyMode;
    ProtocolVersion protocolVersion = ProtocolVersion::v8;
    platform::webrtc::RTCConfiguration rtcConfiguration;

    bool operator==(const ConnectOptions&) const = default;
};

namespace stopgap {

// The signalling URL ("rtc") or the validate URL ("validate") for a server URL text, with the
// query keys in their fixed order; nothing when the text is not a URL.
std::optional<platform::foundation::URL> buildUrl(const std::string& url, const std::string& token,
                                                  const std::optional<ConnectOptions>& connectOptions,
                                                  std::optional<ReconnectMode> reconnectMode, bool adaptiveStream,
                                                  bool validate, bool forceSecure);

}  // namespace stopgap
}  // namespace pelorix::sdk
