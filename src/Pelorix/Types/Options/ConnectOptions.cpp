#include "Pelorix/Types/Options/ConnectOptions.h"

namespace pelorix::sdk {

using platform::webrtc::RTCConfiguration;

const std::vector<std::string>& ConnectOptions::defaultIceServers() {
    static const std::vector<std::string> urls{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
    return urls;
}

ConnectOptions::RTCConfigurationPtr ConnectOptions::makeDefaultRtcConfiguration() {
    auto configuration = std::make_shared<RTCConfiguration>();
    configuration->sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
    configuration->continualGatheringPolicy = platform::webrtc::RTCContinualGatheringPolicy::gatherContinually;
    configuration->candidateNetworkPolicy = platform::webrtc::RTCCandidateNetworkPolicy::all;
    configuration->tcpCandidatePolicy = platform::webrtc::RTCTcpCandidatePolicy::enabled;
    configuration->iceTransportPolicy = platform::webrtc::RTCIceTransportPolicy::all;
    platform::webrtc::RTCIceServer server;
    server.urlStrings = defaultIceServers();
    configuration->iceServers = {server};
    return configuration;
}

ConnectOptions::ConnectOptions() : ConnectOptions(true, nullptr) {}

ConnectOptions::ConnectOptions(bool autoSubscribe, RTCConfigurationPtr rtcConfiguration,
                               std::optional<std::string> publishOnlyMode, ProtocolVersion protocolVersion)
    : autoSubscribe_(autoSubscribe),
      rtcConfiguration_(rtcConfiguration ? std::move(rtcConfiguration) : makeDefaultRtcConfiguration()),
      publishOnlyMode_(std::move(publishOnlyMode)),
      protocolVersion_(protocolVersion) {}

ConnectOptions ConnectOptions::copyWith(std::optional<bool> autoSubscribe, RTCConfigurationPtr rtcConfiguration,
                                        std::optional<ProtocolVersion> protocolVersion) const {
    return ConnectOptions(autoSubscribe.value_or(autoSubscribe_),
                          rtcConfiguration ? std::move(rtcConfiguration) : rtcConfiguration_, std::nullopt,
                          protocolVersion.value_or(protocolVersion_));
}

}  // namespace pelorix::sdk
