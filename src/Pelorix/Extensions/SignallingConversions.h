#pragma once
// Conversions between WebRTC objects and the signalling messages that carry them. The ICE
// candidate's JSON form is IceCandidate (IceCandidate.h).

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "platform/webrtc/RTCDataChannel.h"
#include "platform/webrtc/RTCIceServer.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace pelorix::sdk {

// sdp = the description's text; type = "offer", "pranswer" or "answer" (a rollback, which is
// never sent, gives "rollback").
pelorix::SessionDescription toPBType(const platform::webrtc::RTCSessionDescription& description);

// The WebRTC description of a received one, made on the WebRTC queue (never call from it). A
// type text other than "offer", "pranswer" or "answer" (compared exactly) has no WebRTC type:
// throws InternalError.convert "Unknown session description type: <type>".
platform::webrtc::RTCSessionDescription toRTCType(const pelorix::SessionDescription& description);

// URLs in order; user name and credential only when not empty. Made on the WebRTC queue.
platform::webrtc::RTCIceServer toRTCType(const pelorix::ICEServer& server);

// label and id (0 when the channel has no id yet); target stays PUBLISHER.
pelorix::DataChannelInfo toPXInfoType(const platform::webrtc::RTCDataChannel& channel);

}  // namespace pelorix::sdk
