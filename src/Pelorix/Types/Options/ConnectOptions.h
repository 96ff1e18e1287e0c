#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Types/Options/OptionalHash.h"
#include "Pelorix/Types/ProtocolVersion.h"
#include "platform/webrtc/RTCConfiguration.h"

namespace pelorix::sdk {

// Options of one connection of a room. The peer-connection configuration is an object shared by
// reference and compared by identity: two separately made ConnectOptions() are not equal, while
// two options holding the same configuration object (and equal other fields) are.
class ConnectOptions {
public:
    using RTCConfigurationPtr = std::shared_ptr<platform::webrtc::RTCConfiguration>;

    // Auto-subscribe on, a new default configuration (pelorixDefaultConfiguration()), no publish-only
    // mode, protocol version 8. Like the default configuration, not to be made on the WebRTC queue.
    ConnectOptions();
    // A null configuration is replaced by a new default one.
    ConnectOptions(bool autoSubscribe, RTCConfigurationPtr rtcConfiguration,
                   std::optional<std::string> publishOnlyMode = std::nullopt,
                   ProtocolVersion protocolVersion = ProtocolVersion::v8);

    bool autoSubscribe() const { return autoSubscribe_; }
    const RTCConfigurationPtr& rtcConfiguration() const { return rtcConfiguration_; }
    const std::optional<std::string>& publishOnlyMode() const { return publishOnlyMode_; }
    ProtocolVersion protocolVersion() const { return protocolVersion_; }

    // Each given argument replaces its field, the others are kept (the same configuration object);
    // the copy never has a publish-only mode.
    ConnectOptions copyWith(std::optional<bool> autoSubscribe = std::nullopt,
                            RTCConfigurationPtr rtcConfiguration = nullptr,
                            std::optional<ProtocolVersion> protocolVersion = std::nullopt) const;

    bool operator==(const ConnectOptions&) const = default;

private:
    bool autoSubscribe_;
    RTCConfigurationPtr rtcConfiguration_;
    std::optional<std::string> publishOnlyMode_;
    ProtocolVersion protocolVersion_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::ConnectOptions> {
    size_t operator()(const pelorix::sdk::ConnectOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.autoSubscribe());
        pelorix::sdk::hashCombine(seed, value.rtcConfiguration().get());
        pelorix::sdk::hashCombineOptional(seed, value.publishOnlyMode());
        pelorix::sdk::hashCombine(seed, value.protocolVersion());
        return seed;
    }
};
