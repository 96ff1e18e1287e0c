#pragma once
// Observer of the signalling client (implemented by the engine and the room).
//
// Every event answers true when the observer handled it; the default of each does nothing and
// answers false, so an observer overrides only what it handles (bring the rest into scope with
// `using SignalClientDelegate::signalClient;` to keep the other overloads visible).
//
// Thread: every event arrives on the signalling client's notification queue ("pelorix.multicast"),
// one at a time, in the order the client raised them. Observers are held weakly.

#include <string>
#include <vector>

#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace pelorix::sdk {

class SignalClient;
struct SignalClientState;

class SignalClientDelegate {
public:
    virtual ~SignalClientDelegate() = default;

    // 1. Every write of the client's state, changed or not; observers compare the two states.
    virtual bool signalClient(SignalClient&, const SignalClientState& newState, const SignalClientState& oldState) {
        return false;
    }
    // 2. The join response arrived.
    virtual bool signalClient(SignalClient&, const JoinResponse&) { return false; }
    // 3. The server answered the publisher's offer.
    virtual bool signalClientDidReceiveAnswer(SignalClient&, const platform::webrtc::RTCSessionDescription&) {
        return false;
    }
    // 4. The server offered on the subscriber connection.
    virtual bool signalClientDidReceiveOffer(SignalClient&, const platform::webrtc::RTCSessionDescription&) {
        return false;
    }
    // 5. A trickled remote ICE candidate for one connection.
    virtual bool signalClient(SignalClient&, const platform::webrtc::RTCIceCandidate&, SignalTarget) { return false; }
    // 6. The server accepted a local track (raised without requiring a handler).
    virtual bool signalClient(SignalClient&, const TrackPublishedResponse&) { return false; }
    // 7. The server removed a local track.
    virtual bool signalClient(SignalClient&, const TrackUnpublishedResponse&) { return false; }
    // 8. Participant update.
    virtual bool signalClient(SignalClient&, const std::vector<ParticipantInfo>&) { return false; }
    // 9. Room update.
    virtual bool signalClient(SignalClient&, const pelorix::Room&) { return false; }
    // 10. Speakers changed.
    virtual bool signalClient(SignalClient&, const std::vector<SpeakerInfo>&) { return false; }
    // 11. Connection quality update.
    virtual bool signalClient(SignalClient&, const std::vector<ConnectionQualityInfo>&) { return false; }
    // 12. The server muted or unmuted a local track.
    virtual bool signalClientDidUpdateRemoteMute(SignalClient&, const std::string& trackSid, bool muted) {
        return false;
    }
    // 13. Stream states of subscribed tracks.
    virtual bool signalClient(SignalClient&, const std::vector<StreamStateInfo>&) { return false; }
    // 14. Which layers of a local track are wanted.
    virtual bool signalClient(SignalClient&, const std::string& trackSid, const std::vector<SubscribedQuality>&) {
        return false;
    }
    // 15. A remote track's subscription permission changed.
    virtual bool signalClient(SignalClient&, const SubscriptionPermissionUpdate&) { return false; }
    // 16. The server refreshed the access token (a secret: never log it).
    virtual bool signalClientDidUpdateToken(SignalClient&, const std::string& token) { return false; }
    // 17. The server asks the client to leave.
    virtual bool signalClientDidReceiveLeave(SignalClient&, bool canReconnect, pelorix::DisconnectReason reason) {
        return false;
    }
};

}  // namespace pelorix::sdk
