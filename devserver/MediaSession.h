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
// Every peer-connection call runs on the session's serial queue; libwebrtc's callbacks hop there.
// Remote media tracks arriving on the publisher side are where track forwarding would attach (to
// other participants' subscriber connections with stream id "participantSid|trackSid"); this server
// does not forward media yet. Thread-safe; close() is idempotent.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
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
};

class MediaSession : public std::enable_shared_from_this<MediaSession> {
public:
    using Send = std::function<void(const SignalResponse&)>;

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

    // A new subscriber offer (with fresh ICE credentials when iceRestart).
    void negotiateSubscriber(bool iceRestart);

    // Sends a packet of another participant on this participant's subscriber channel of that kind;
    // dropped while the channel is not open.
    void deliver(const pelorix::DataPacket& packet);

    // Closes both connections; no response is sent afterwards.
    void close();

    platform::webrtc::RTCPeerConnectionState publisherState() const;
    platform::webrtc::RTCPeerConnectionState subscriberState() const;
    // Both subscriber channels are open.
    bool subscriberChannelsOpen() const;
    MediaCounters counters() const;

    struct Impl;

private:
    MediaSession(std::string room, std::string participantSid, Send send, std::shared_ptr<MediaRouter> router);

    std::string room_;
    std::string participantSid_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pelorix::devserver
