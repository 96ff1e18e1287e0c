#pragma once
// Shared WebRTC defaults of the room client: the one serial queue on which WebRTC objects are
// made and driven, the default peer-connection configuration and its ICE servers, the copy of
// a configuration, the default media constraints, and the text form of a connection state.

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCMediaConstraints.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::sdk {

// The process-wide serial queue "PelorixSDK.webRTC", made on first use and kept for the life of
// the process. Blocks submitted synchronously must never come from the queue itself.
const std::shared_ptr<platform::dispatch::DispatchQueue>& webRTCQueue();

// Two public STUN URLs (a setting; tests and the demo pass configurations without them).
const std::vector<std::string>& defaultIceServers();

// A new default configuration: made on the WebRTC queue, then unified plan, continual
// gathering, all networks, TCP candidates on, every ICE transport, and one ICE server with the
// default STUN URLs. Each call gives a new, independent object. Not callable on the WebRTC
// queue (the dispatch layer reports that as an error instead of hanging).
std::shared_ptr<platform::webrtc::RTCConfiguration> pelorixDefaultConfiguration();

// A new configuration with every setting of `source` (the ICE servers copied as values), so
// changing the copy never changes the source.
std::shared_ptr<platform::webrtc::RTCConfiguration> copyConfiguration(const platform::webrtc::RTCConfiguration& source);

// The constraints every peer connection is made with: no mandatory ones, optional
// "DtlsSrtpKeyAgreement" = "true". Made once, on first use, on the WebRTC queue.
const platform::webrtc::RTCMediaConstraints& defaultPCConstraints();

// "new", "connecting", "connected", "disconnected", "failed", "closed"; "unknown" otherwise.
std::string description(platform::webrtc::RTCPeerConnectionState state);

}  // namespace pelorix::sdk
