#pragma once
// The media side of one participant's signalling session: two server peer connections over the
// platform WebRTC layer.
//
// - publisher side: answers every offer the client sends (ICE restarts included) and receives the
//   client's "_reliable" and "_lossy" data channels, whose user packets it hands to the router;
// - subscriber side: opens its own "_reliable" (ordered, reliable) and "_lossy" (ordered, no
//   retransmits) channels, offers them to the client and applies the client's answer; packets of
//   other participants are delivered there. A new offer asked for while one is unanswered is made
//   once the answer is in.
//
// ICE candidates trickle both ways with the target of their connection; candidates from the client
// wait while their connection has no remote description or one is being applied.
//
// Media: a track received on the publisher side is matched to its add-track request by the media
// track's id (the request's cid) and published through the router; a track the client stops
// sending (its receiver removed by a renegotiation) is unpublished, and so is one whose sender the
// client removed before any of its offers carried it (the offer leaves a section that never sent in
// its place). Tracks of others are forwarded on the subscriber side, each on a send-only
// transceiver with stream id "participantSid|trackSid" and a media track whose id is the track
// sid; each change of the forwarded set renegotiates the subscriber connection. The transceiver of
// a track no longer published is stopped, so that its m-section is rejected and then reused: the
// offers and both sides' streams stay as many as the tracks forwarded now. The participant's
// subscription requests take tracks out and put them back;
// its track settings switch a track's forwarding off and on (a stream-state update tells it) and
// choose the simulcast layer it receives. Video is decoded and encoded again by the server; audio
// is passed on from the received track's source.
//
// Every peer-connection call runs on the session's serial queue; libwebrtc's callbacks hop there.
// Thread-safe; close() is idempotent.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "devserver/PublishedTrack.h"
#include "devserver/ServerHooks.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::devserver {

class MediaRouter;

// What a media session counted, for tests.
struct MediaCounters {
    int offersAnswered = 0;        // publisher offers answered
    int subscriberOffers = 0;      // offers sent on the subscriber connection
    int candidatesAdded = 0;       // client candidates applied (both connections)
    int candidatesRefused = 0;     // client candidates that could not be parsed or applied
    int packetsReceived = 0;       // user packets received from this participant
    int packetsDropped = 0;        // messages from this participant that were not user packets
    int packetsDelivered = 0;      // packets of others sent to this participant
    int tracksReceived = 0;        // received media tracks matched to a publication (each simulcast layer counts)
};

// A user packet as this participant sent it (before the server set the sender), with the label of
// the channel it came on ("_reliable" or "_lossy").
struct ReceivedUserPacket {
    std::string channel;
    pelorix::UserPacket packet;
};

// A participant's wishes for one track of another participant (its UpdateTrackSettings).
struct TrackSettingsState {
    bool disabled = false;
    pelorix::VideoQuality quality = pelorix::HIGH;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One track forwarded to this participant now, for tests.
struct ForwardedTrack {
    std::string trackSid;
    std::string publisherSid;
    std::string layer;       // video: the layer id forwarded ("" for a track sent as one stream)
    bool enabled = true;     // false while its settings switch it off
    uint64_t frames = 0;     // video frames handed to the subscriber's sender so far
};

class MediaSession : public std::enable_shared_from_this<MediaSession> {
public:
    using Send = std::function<void(const SignalResponse&)>;
    // Runs on the session's queue at the points of SessionPhase that belong to the media side.
    using PhaseHandler = std::function<void(SessionPhase)>;

    // `send` writes one response to the participant's signalling socket.
    static std::shared_ptr<MediaSession> create(std::string room, std::string participantSid, Send send,
                                                std::shared_ptr<MediaRouter> router);
    ~MediaSession();

    const std::string& room() const { return room_; }
    const std::string& participantSid() const { return participantSid_; }

    // Makes both connections, opens the subscriber channels and sends the first subscriber offer.
    void start();

    void handleOffer(const pelorix::SessionDescription& offer);
    void handleAnswer(const pelorix::SessionDescription& answer);
    void handleTrickle(const pelorix::TrickleRequest& trickle);

    // A resumed client's sync state: its subscriber connection restarts ICE with a new offer, once
    // the offer awaiting its answer is settled (by the answer in the sync state, the answer still to
    // come, or, when the offer was lost with the connection before, by taking it back).
    void handleSyncState(const pelorix::SyncState& state);
    // Runs `change`, which points the participant's responses at another signalling connection,
    // between two of this session's sends: each response is known to have gone to one connection.
    void switchConnection(const std::function<void()>& change);

    // A new subscriber offer (with fresh ICE credentials when iceRestart).
    void negotiateSubscriber(bool iceRestart);

    // Sends a packet of another participant on this participant's subscriber channel of that kind;
    // dropped while the channel is not open.
    void deliver(const pelorix::DataPacket& packet);

    // Sends a response on the participant's signalling connection, in order with the session's own.
    // A participant's departure (an update listing it DISCONNECTED) waits for a subscriber offer
    // being made, and so does every response after it: an offer is never sent after the departure
    // of a participant whose track it carries.
    void signal(const SignalResponse& response);
    void setPhaseHandler(PhaseHandler handler);

    // The server answered an add-track request with `info`: media arriving with the media track id
    // `cid` is that track.
    void expectTrack(const std::string& cid, const pelorix::TrackInfo& info);
    // A track of another participant that this participant may receive (forwarded unless it
    // unsubscribed from it; ignored when the router no longer publishes it by the time the session
    // takes it up); dropTrack ends its forwarding for good.
    // `allowed`: the publisher's permissions let this participant receive it.
    void subscribe(std::shared_ptr<const PublishedTrack> track, bool allowed = true);
    // The publisher's permissions changed for one of its tracks: a track no longer allowed stops
    // being forwarded, one allowed again comes back; either change is told to the participant with
    // a subscription-permission update.
    void setAllowed(const std::string& publisherSid, const std::string& trackSid, bool allowed);
    void dropTrack(const std::string& trackSid);
    // Ends the forwarding of every track of others that the router no longer publishes: one that
    // was unpublished while this session was out of the router (parked for a resume) was never
    // dropped here.
    void dropUnpublished();
    void updateSubscription(const pelorix::UpdateSubscription& update);
    void updateTrackSettings(const pelorix::UpdateTrackSettings& update);

    std::vector<ForwardedTrack> forwardedTracks() const;
    // The tracks of this participant whose media has arrived.
    std::vector<std::shared_ptr<const PublishedTrack>> publishedTracks() const;

    // The participant leaves for good: media arriving from now on is not published. Returns once a
    // publication under way has reached the router, so that the participant's tracks withdrawn
    // afterwards are all it will ever publish.
    void stopPublishing();
    // Closes both connections and returns once they are closed; no response is sent afterwards.
    // Idempotent.
    void close();
    // Closes one of the two connections (the participant's side sees its ICE and DTLS end) and
    // returns once it is closed; the session and its other connection carry on. For fault tests.
    void closeConnection(pelorix::SignalTarget target);

    platform::webrtc::RTCPeerConnectionState publisherState() const;
    platform::webrtc::RTCPeerConnectionState subscriberState() const;
    // Both subscriber channels are open.
    bool subscriberChannelsOpen() const;
    MediaCounters counters() const;
    // The last user packets received from this participant (at most 256), oldest first.
    std::vector<ReceivedUserPacket> receivedPackets() const;

    struct Impl;

private:
    MediaSession(std::string room, std::string participantSid, Send send, std::shared_ptr<MediaRouter> router);

    std::string room_;
    std::string participantSid_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pelorix::devserver
