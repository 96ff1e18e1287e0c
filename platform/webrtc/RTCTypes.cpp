/*
 * Turns the layer's enumerations into their text forms and reads SDP type texts back. Each
 * conversion is a pure function over a switch with no shared state, so calls may come from any
 * thread in any order. The SDP type overload forwards to RTCSessionDescription::stringForType,
 * which keeps those texts in one place beside their inverse, typeForString. A description of an
 * ICE candidate is built here too, with absent optional fields written as empty text.
 */
#include "platform/webrtc/RTCTypes.h"

#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace platform::webrtc {

std::string toString(RTCSdpType type) { return RTCSessionDescription::stringForType(type); }

std::string toString(RTCPeerConnectionState state) {
  switch (state) {
    case RTCPeerConnectionState::new_: return "new";
    case RTCPeerConnectionState::connecting: return "connecting";
    case RTCPeerConnectionState::connected: return "connected";
    case RTCPeerConnectionState::disconnected: return "disconnected";
    case RTCPeerConnectionState::failed: return "failed";
    case RTCPeerConnectionState::closed: return "closed";
  }
  // Reached only when the value matches no enumerator, such as an integer cast to the enum. The
  // switch has no default, so a compiler that warns about unhandled enumerators can point here
  // when one is added.
  return "unknown";
}

std::string toString(RTCIceConnectionState state) {
  switch (state) {
    case RTCIceConnectionState::new_: return "new";
    case RTCIceConnectionState::checking: return "checking";
    case RTCIceConnectionState::connected: return "connected";
    case RTCIceConnectionState::completed: return "completed";
    case RTCIceConnectionState::failed: return "failed";
    case RTCIceConnectionState::disconnected: return "disconnected";
    case RTCIceConnectionState::closed: return "closed";
    // The sentinel has a text too, so it prints as "count" and does not fall through to "unknown".
    case RTCIceConnectionState::count: return "count";
  }
  return "unknown";
}

std::string toString(RTCIceGatheringState state) {
  switch (state) {
    case RTCIceGatheringState::new_: return "new";
    case RTCIceGatheringState::gathering: return "gathering";
    case RTCIceGatheringState::complete: return "complete";
  }
  return "unknown";
}

std::string toString(RTCSignalingState state) {
  switch (state) {
    case RTCSignalingState::stable: return "stable";
    case RTCSignalingState::haveLocalOffer: return "have-local-offer";
    case RTCSignalingState::haveLocalPrAnswer: return "have-local-pranswer";
    case RTCSignalingState::haveRemoteOffer: return "have-remote-offer";
    case RTCSignalingState::haveRemotePrAnswer: return "have-remote-pranswer";
    case RTCSignalingState::closed: return "closed";
  }
  return "unknown";
}

std::string toString(RTCDataChannelState state) {
  switch (state) {
    case RTCDataChannelState::connecting: return "connecting";
    case RTCDataChannelState::open: return "open";
    case RTCDataChannelState::closing: return "closing";
    case RTCDataChannelState::closed: return "closed";
  }
  return "unknown";
}

std::string toString(RTCRtpMediaType type) {
  switch (type) {
    case RTCRtpMediaType::audio: return "audio";
    case RTCRtpMediaType::video: return "video";
    case RTCRtpMediaType::data: return "data";
    case RTCRtpMediaType::unsupported: return "unsupported";
  }
  return "unknown";
}

std::string toString(RTCRtpTransceiverDirection direction) {
  switch (direction) {
    case RTCRtpTransceiverDirection::sendRecv: return "sendrecv";
    case RTCRtpTransceiverDirection::sendOnly: return "sendonly";
    case RTCRtpTransceiverDirection::recvOnly: return "recvonly";
    case RTCRtpTransceiverDirection::inactive: return "inactive";
    case RTCRtpTransceiverDirection::stopped: return "stopped";
  }
  return "unknown";
}

// Must stay in step with typeForString: a text changed here alone would no longer convert back to
// its type.
std::string RTCSessionDescription::stringForType(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::offer: return "offer";
    case RTCSdpType::prAnswer: return "pranswer";
    case RTCSdpType::answer: return "answer";
    case RTCSdpType::rollback: return "rollback";
  }
  return "unknown";
}

// Inverse of stringForType for its four types. The fallback "unknown" gives none, as do an empty
// text and "Offer", since case counts.
std::optional<RTCSdpType> RTCSessionDescription::typeForString(const std::string& text) {
  if (text == "offer") return RTCSdpType::offer;
  if (text == "pranswer") return RTCSdpType::prAnswer;
  if (text == "answer") return RTCSdpType::answer;
  if (text == "rollback") return RTCSdpType::rollback;
  return std::nullopt;
}

std::string RTCIceCandidate::description() const {
  // A missing sdpMid or serverUrl leaves its line empty but keeps the newline before it, so the
  // order of the fields does not shift. Without a server URL the text ends in a newline.
  return "RTCIceCandidate:\n" + sdpMid.value_or("") + "\n" + std::to_string(sdpMLineIndex) + "\n" +
         sdp + "\n" + serverUrl.value_or("");
}

}  // namespace platform::webrtc
