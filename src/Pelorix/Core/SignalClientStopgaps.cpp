// STOPGAP: see SignalClientStopgaps.h.
#include "Pelorix/Core/SignalClientStopgaps.h"

#include "Pelorix/Support/ClientInfo.h"
#include "Pelorix/Types/Errors.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/URLComponents.h"

namespace pelorix::sdk::stopgap {

// Turns a server address into the URL for the signalling socket or, with `validate`, for the HTTP
// request that asks why a connect failed. Both forms take the same path prefix and query, so the
// two requests differ only in scheme and last path segment. Yields nullopt when the address
// doesn't parse or has no host. The result carries the access token, so it must not be logged.
std::optional<platform::foundation::URL> buildUrl(const std::string& url, const std::string& token,
                                                  const std::optional<ConnectOptions>& connectOptions,
                                                  std::optional<ReconnectMode> reconnectMode, bool adaptiveStream,
                                                  bool validate, bool forceSecure) {
    auto parsed = platform::foundation::URL::parse(url);
    if (!parsed || !parsed->host()) return std::nullopt;
    auto components = platform::foundation::URLComponents::fromURL(*parsed);
    if (!components) return std::nullopt;
    ConnectOptions options = connectOptions.value_or(ConnectOptions());
    // `forceSecure` can only raise ws or http to the secure scheme; false leaves a secure address
    // secure.
    bool secure = parsed->isSecure() || forceSecure;
    components->setScheme(validate ? (secure ? "https" : "http") : (secure ? "wss" : "ws"));
    std::vector<std::string> parts;
    for (const auto& c : parsed->pathComponents()) {
        if (!c.empty() && c != "/") parts.push_back(c);
    }
    // An endpoint name already at the end is replaced, not doubled: /a/rtc gives /a/validate when
    // validating. With a trailing slash it counts as a directory and stays, so /a/rtc/ gives
    // /a/rtc/validate.
    if (!parsed->hasDirectoryPath() && !parts.empty() && (parts.back() == "rtc" || parts.back() == "validate")) {
        parts.pop_back();
    }
    parts.push_back(validate ? "validate" : "rtc");
    std::string path;
    for (const auto& p : parts) path += "/" + p;
    components->setPath(path);
    auto version = platform::foundation::DeviceInfo::provider()->operatingSystemVersion();
    std::string machine = platform::foundation::DeviceInfo::provider()->machineName();
    std::vector<platform::foundation::URLQueryItem> items{
        {"access_token", token},
        {"protocol", toString(options.protocolVersion)},
        {"sdk", std::string(clientKindToken)},
        {"version", std::string(clientVersion)},
        {"os", "iOS"},
        {"os_version", std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion) + "." +
                           std::to_string(version.patchVersion)},
    };
    if (!machine.empty()) items.push_back({"device_model", machine});
    // Only a quick reconnect sends 1; a full one joins anew and sends 0, like a first connect.
    items.push_back({"reconnect", reconnectMode == ReconnectMode::quick ? "1" : "0"});
    items.push_back({"auto_subscribe", options.autoSubscribe ? "1" : "0"});
    items.push_back({"adaptive_stream", adaptiveStream ? "1" : "0"});
    if (options.publishOnlyMode) items.push_back({"publish", *options.publishOnlyMode});
    components->setQueryItems(items);
    return components->url();
}

}  // namespace pelorix::sdk::stopgap
