/*
 * Constructs connection options so that a missing WebRTC configuration is filled in at once, and
 * derives changed copies from existing options.
 */
#include "Pelorix/Types/Options/ConnectOptions.h"

#include "Pelorix/Extensions/WebRTCDefaults.h"

namespace pelorix::sdk {

// The null configuration makes the delegated constructor pick the default one.
ConnectOptions::ConnectOptions() : ConnectOptions(true, nullptr) {}

// The pointer is tested before it is moved from, and the default configuration is created only
// when it is null.
ConnectOptions::ConnectOptions(bool autoSubscribe, RTCConfigurationPtr rtcConfiguration,
                               std::optional<std::string> publishOnlyMode, ProtocolVersion protocolVersion)
    : autoSubscribe_(autoSubscribe),
      rtcConfiguration_(rtcConfiguration ? std::move(rtcConfiguration) : pelorixDefaultConfiguration()),
      publishOnlyMode_(std::move(publishOnlyMode)),
      protocolVersion_(protocolVersion) {}

ConnectOptions ConnectOptions::copyWith(std::optional<bool> autoSubscribe, RTCConfigurationPtr rtcConfiguration,
                                        std::optional<ProtocolVersion> protocolVersion) const {
    // A null configuration keeps the current one here; it does not bring back the default.
    return ConnectOptions(autoSubscribe.value_or(autoSubscribe_),
                          rtcConfiguration ? std::move(rtcConfiguration) : rtcConfiguration_, std::nullopt,
                          protocolVersion.value_or(protocolVersion_));
}

}  // namespace pelorix::sdk
