// STOPGAP: see SignalClientStopgaps.h.
#include "Pelorix/Core/SignalClientStopgaps.h"

#include <nlohmann/json.hpp>

#include "Pelorix/Support/ClientInfo.h"
#include "Pelorix/Types/Errors.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/URLComponents.h"

namespace pelorix::sdk::stopgap {

std::optional<platform::foundation::URL> buildUrl(const std::string& url, const std::string& token,
                                                  const std::optional<ConnectOptions>& connectOptions,
                                                  std::optional<ReconnectMode> reconnectMode, bool adaptiveStream,
                                                  bool validate, bool forceSecure) {
    auto parsed = platform::foundation::URL::parse(url);
    if (!parsed || !parsed->host()) return std::nullopt;
    auto components = platform::foundation::URLComponents::fromURL(*parsed);
    if (!components) return std::nullopt;
    ConnectOptions options = connectOptions.value_or(ConnectOptions());
    bool secure = parsed->isSecure() || forceSecure;
    components->setScheme(validate ? (secure ? "https" : "http") : (secure ? "wss" : "ws"));
    std::vector<std::string> parts;
    for (const auto& c : parsed->pathComponents()) {
        if (!c.empty() && c != "/") parts.push_back(c);
    }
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
    items.push_back({"reconnect", reconnectMode == ReconnectMode::quick ? "1" : "0"});
    items.push_back({"auto_subscribe", options.autoSubscribe ? "1" : "0"});
    items.push_back({"adaptive_stream", adaptiveStream ? "1" : "0"});
    if (options.publishOnlyMode) items.push_back({"publish", *options.publishOnlyMode});
    components->setQueryItems(items);
    return components->url();
}

std::string iceCandidateToJsonString(const platform::webrtc::RTCIceCandidate& candidate) {
    nlohmann::ordered_json j;
    j["candidate"] = candidate.sdp;
    j["sdpMLineIndex"] = candidate.sdpMLineIndex;
    if (candidate.sdpMid) j["sdpMid"] = *candidate.sdpMid;
    try {
        return j.dump();
    } catch (const nlohmann::json::exception&) {
        throw InternalError::convert("Failed to convert Data to String");
    }
}

platform::webrtc::RTCIceCandidate iceCandidateFromJsonString(const std::string& json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw InternalError::convert("candidate is not a JSON object");
    auto candidate = j.find("candidate");
    auto index = j.find("sdpMLineIndex");
    if (candidate == j.end() || !candidate->is_string()) throw InternalError::convert("candidate has no \"candidate\"");
    if (index == j.end() || !index->is_number_integer()) throw InternalError::convert("candidate has no \"sdpMLineIndex\"");
    auto indexValue = index->get<int64_t>();
    if (indexValue < INT32_MIN || indexValue > INT32_MAX) throw InternalError::convert("sdpMLineIndex out of range");
    std::optional<std::string> mid;
    if (auto m = j.find("sdpMid"); m != j.end() && !m->is_null()) {
        if (!m->is_string()) throw InternalError::convert("sdpMid is not text");
        mid = m->get<std::string>();
    }
    return platform::webrtc::RTCIceCandidate(candidate->get<std::string>(), static_cast<int>(indexValue), mid);
}

pelorix::SessionDescription toPBType(const platform::webrtc::RTCSessionDescription& description) {
    pelorix::SessionDescription pb;
    pb.set_type(platform::webrtc::RTCSessionDescription::stringForType(description.type));
    pb.set_sdp(description.sdp);
    return pb;
}

std::optional<platform::webrtc::RTCSessionDescription> toRTCType(const pelorix::SessionDescription& description) {
    const auto& type = description.type();
    if (type != "offer" && type != "pranswer" && type != "answer") return std::nullopt;
    auto rtcType = platform::webrtc::RTCSessionDescription::typeForString(type);
    if (!rtcType) return std::nullopt;
    return platform::webrtc::RTCSessionDescription(*rtcType, description.sdp());
}

}  // namespace pelorix::sdk::stopgap
