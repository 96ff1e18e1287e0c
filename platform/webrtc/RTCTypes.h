/*
 * Defines the value types that the rest of the layer passes around, and declares the text
 * conversions for some of them. The enums are scoped with int as their underlying type, so a
 * number is obtained or accepted only through an explicit cast. Such a cast does not check the
 * range, which is why the conversions also answer for values that match no enumerator.
 */
#pragma once
// Enumerations of the WebRTC object model. Plain C++: nothing here depends on libwebrtc.
// Raw values follow the framework's numbering, so code that stores or compares the numbers
// keeps working.

#include <cstdint>
#include <string>

namespace platform::webrtc {

enum class RTCSdpType : int { offer = 0, prAnswer = 1, answer = 2, rollback = 3 };

enum class RTCPeerConnectionState : int {
  new_ = 0,
  connecting = 1,
  connected = 2,
  disconnected = 3,
  failed = 4,
  closed = 5,
};

// The numbers do not line up with RTCPeerConnectionState: 3 is completed here but disconnected
// there, and 5 is disconnected here but closed there. Map by name, never by casting one to the
// other.
enum class RTCIceConnectionState : int {
  new_ = 0,
  checking = 1,
  connected = 2,
  completed = 3,
  failed = 4,
  disconnected = 5,
  closed = 6,
  // Equals the number of states above it, 0 to 6, so a state inserted before it has to move it.
  count = 7,
};

enum class RTCIceGatheringState : int { new_ = 0, gathering = 1, complete = 2 };

enum class RTCSignalingState : int {
  stable = 0,
  haveLocalOffer = 1,
  haveLocalPrAnswer = 2,
  haveRemoteOffer = 3,
  haveRemotePrAnswer = 4,
  closed = 5,
};

enum class RTCDataChannelState : int { connecting = 0, open = 1, closing = 2, closed = 3 };

enum class RTCRtpMediaType : int { audio = 0, video = 1, data = 2, unsupported = 3 };

enum class RTCRtpTransceiverDirection : int {
  sendRecv = 0,
  sendOnly = 1,
  recvOnly = 2,
  inactive = 3,
  stopped = 4,
};

enum class RTCDegradationPreference : int {
  disabled = 0,
  maintainFramerate = 1,
  maintainResolution = 2,
  balanced = 3,
};

enum class RTCPriority : int { veryLow = 0, low = 1, medium = 2, high = 3 };

enum class RTCMediaStreamTrackState : int { live = 0, ended = 1 };

// The values are the degrees themselves, not consecutive indexes, so they cannot index a
// four-entry table directly.
enum class RTCVideoRotation : int { rotation0 = 0, rotation90 = 90, rotation180 = 180, rotation270 = 270 };

enum class RTCIceTransportPolicy : int { none = 0, relay = 1, noHost = 2, all = 3 };
enum class RTCBundlePolicy : int { balanced = 0, maxCompat = 1, maxBundle = 2 };
enum class RTCRtcpMuxPolicy : int { negotiate = 0, require = 1 };
enum class RTCTcpCandidatePolicy : int { enabled = 0, disabled = 1 };
enum class RTCCandidateNetworkPolicy : int { all = 0, lowCost = 1 };
enum class RTCContinualGatheringPolicy : int { gatherOnce = 0, gatherContinually = 1 };
enum class RTCEncryptionKeyType : int { RSA = 0, ECDSA = 1 };
enum class RTCSdpSemantics : int { planB = 0, unifiedPlan = 1 };
enum class RTCTlsCertPolicy : int { secure = 0, insecureNoCheck = 1 };
enum class RTCStatsOutputLevel : int { standard = 0, debug = 1 };

// Text forms used in logs and on the wire ("offer", "pranswer", "answer", "rollback").
std::string toString(RTCSdpType type);
// Overloads are picked by the exact enum type, because scoped enums do not convert to one another
// or to int.
std::string toString(RTCPeerConnectionState state);
std::string toString(RTCIceConnectionState state);
std::string toString(RTCIceGatheringState state);
std::string toString(RTCSignalingState state);
std::string toString(RTCDataChannelState state);
std::string toString(RTCRtpMediaType type);
std::string toString(RTCRtpTransceiverDirection direction);

// Kind texts of media stream tracks.
inline constexpr const char* kRTCMediaStreamTrackKindAudio = "audio";
// Both kind texts equal what toString gives for the audio and video media types.
inline constexpr const char* kRTCMediaStreamTrackKindVideo = "video";

}  // namespace platform::webrtc
