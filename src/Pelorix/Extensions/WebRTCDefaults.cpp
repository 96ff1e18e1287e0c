#include "Pelorix/Extensions/WebRTCDefaults.h"

namespace pelorix::sdk {

using platform::dispatch::DispatchQueue;
using namespace platform::webrtc;

const std::shared_ptr<DispatchQueue>& webRTCQueue() {
  // Never destroyed: a room released on a queue thread while the process exits still closes its
  // data channels through this queue after the static destructors have run.
  static const auto* queue = new std::shared_ptr<DispatchQueue>(DispatchQueue::serial("PelorixSDK.webRTC"));
  return *queue;
}

const std::vector<std::string>& defaultIceServers() {
  static const std::vector<std::string> urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  return urls;
}

std::shared_ptr<RTCConfiguration> pelorixDefaultConfiguration() {
  auto configuration = webRTCQueue()->sync([] { return std::make_shared<RTCConfiguration>(); });
  configuration->sdpSemantics = RTCSdpSemantics::unifiedPlan;
  configuration->continualGatheringPolicy = RTCContinualGatheringPolicy::gatherContinually;
  configuration->candidateNetworkPolicy = RTCCandidateNetworkPolicy::all;
  configuration->tcpCandidatePolicy = RTCTcpCandidatePolicy::enabled;
  configuration->iceTransportPolicy = RTCIceTransportPolicy::all;
  auto server = webRTCQueue()->sync([] { return RTCIceServer(defaultIceServers()); });
  configuration->iceServers = {server};
  return configuration;
}

std::shared_ptr<RTCConfiguration> copyConfiguration(const RTCConfiguration& source) {
  // RTCConfiguration is a value: its copy takes over every setting, the ICE servers included.
  return std::make_shared<RTCConfiguration>(source);
}

const RTCMediaConstraints& defaultPCConstraints() {
  static const RTCMediaConstraints constraints = webRTCQueue()->sync([] {
    return RTCMediaConstraints({}, {{kRTCMediaConstraintsDtlsSrtpKeyAgreement, kRTCMediaConstraintsValueTrue}});
  });
  return constraints;
}

std::string description(RTCPeerConnectionState state) { return platform::webrtc::toString(state); }

}  // namespace pelorix::sdk
