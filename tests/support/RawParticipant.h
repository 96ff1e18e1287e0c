/*
 * Drives a signalling client and two peer connections from a test, and records what the server
 * sends back. The test's calls block on promises: join first, then connectAll, then the publish
 * methods, and leave at the end. The delegate callbacks act on the transports where the call needs
 * it and store the rest through record, which locks the mutex and then notifies events(). Tests
 * look at the stored lists through read or the copying getters, and a waitUntil condition is how
 * they wait for an entry.
 */
#pragma once
// A participant of the development server without the room client: a signalling client with a
// publisher and a subscriber transport and their data-channel pairs, wired as the engine wires them
// (offers through the signalling client, the server's subscriber offers answered, candidates
// trickled by target, the server-opened channels attached by label), that publishes real tracks
// through add-track, a transceiver and publisher negotiation and records what it receives. Tests
// use it to drive the server's side of a call (a publisher for the room client under test, the
// server's own forwarding tests).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Core/DataChannelPair.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Protocols/TransportDelegate.h"
#include "devserver/DevServer.h"
#include "devserver/MediaRouter.h"
#include "devserver/MediaSession.h"
#include "platform/webrtc/LoopbackHelpers.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace pelorix::sdk::raw {

using namespace std::chrono_literals;
using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCMediaStreamTrack;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCRtpTransceiverDirection;
using platform::webrtc::RTCRtpTransceiverInit;
using platform::webrtc::RTCSessionDescription;
using platform::webrtc::RTCVideoTrack;
using platform::webrtc::testing::FramePump;
using platform::webrtc::testing::Signal;
using platform::webrtc::testing::SizeRecorder;

// Seconds allowed to a single wait, not to a whole method.
inline constexpr double kWait = 20.0;

// Everything the tests wait for notifies the shared signal, events().
using pelorix::testing::events;
using pelorix::testing::waitUntil;

using platform::webrtc::testing::loopbackConfiguration;

// A track received on a participant's subscriber connection.
struct Received {
    std::shared_ptr<RTCMediaStreamTrack> track;
    std::vector<std::string> streamIds;
    // Null for a track that is not video.
    std::shared_ptr<SizeRecorder> frames;  // video
};

// A track this participant publishes.
struct Published {
    // The server's view of the track, from its reply to the add-track request.
    TrackInfo info;
    std::shared_ptr<RTCMediaStreamTrack> track;
    std::shared_ptr<platform::webrtc::RTCRtpTransceiver> transceiver;
    std::shared_ptr<FramePump> pump;
};

// Must be owned by a shared_ptr, since join calls shared_from_this, which throws otherwise. The
// transports and `signal` are null until join has set them, and the publish methods use them
// unchecked.
class RawParticipant : public SignalClientDelegate,
                    public TransportDelegate,
                    public std::enable_shared_from_this<RawParticipant> {
public:
    using SignalClientDelegate::signalClient;

    void join(const std::string& url, const std::string& token) {
        signal = SignalClient::make();
        // Added before connect, so that the join response cannot arrive unheard.
        signal->add(std::static_pointer_cast<SignalClientDelegate>(shared_from_this()));
        signal->connect(url, token).wait(kWait);
        // The whole response, as observers are given it (the signal client keeps it without the
        // other participants).
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return heardJoin.has_value();
        }));
        {
            std::lock_guard lock(mutex);
            joinResponse = *heardJoin;
        }

        auto self = std::static_pointer_cast<TransportDelegate>(shared_from_this());
        // Exactly one transport is given true: the subscriber when the server says it is primary,
        // otherwise the publisher.
        publisher = Transport::create(loopbackConfiguration(), pelorix::PUBLISHER, !joinResponse.subscriber_primary(), self, false);
        subscriber = Transport::create(loopbackConfiguration(), pelorix::SUBSCRIBER, joinResponse.subscriber_primary(), self, false);
        // Held weakly, so that the transport's callback does not keep the signal client alive;
        // once the client is gone, an offer counts as sent.
        std::weak_ptr<SignalClient> weakSignal = signal;
        publisher->setOnOffer([weakSignal](const RTCSessionDescription& offer) {
            auto s = weakSignal.lock();
            return s ? s->sendOffer(offer) : Promise<void>::fulfilled();
        });
        // Both channels are made before the first negotiate below, so that its offer already has a
        // data section.
        publisherReliable = publisher->dataChannel("_reliable", WebRTCFactory::createDataChannelConfiguration(true, -1));
        publisherPair->setReliable(publisherReliable);
        publisherPair->setLossy(publisher->dataChannel("_lossy", WebRTCFactory::createDataChannelConfiguration(true, 0)));
        subscriberPair->setOnDataPacket([this](const pelorix::DataPacket& p) {
            record([&] { packets.push_back(p); });
        });
        // Resumed only now: the offer, answer and candidate callbacks use `publisher` and
        // `subscriber` without a null check, and the packet callback must be in place.
        signal->resumeResponseQueue().wait(kWait);
        publisher->negotiate();
    }

    // Both connections up and both data-channel pairs open.
    void connectAll() {
        // A failed ASSERT returns from this method only; the calling test goes on unless it checks
        // for a fatal failure.
        ASSERT_TRUE(waitUntil([&] { return publisher->isConnected() && subscriber->isConnected(); }))
            << "publisher " << description(publisher->connectionState()) << ", subscriber "
            << description(subscriber->connectionState());
        // The inner limit of 20 seconds ends before the outer one of 21, so a channel that does
        // not open fails with the completer's own timeout.
        ASSERT_NO_THROW(publisherPair->openCompleter().timeout(publisher->queue(), kWait).wait(kWait + 1));
        ASSERT_NO_THROW(subscriberPair->openCompleter().timeout(publisher->queue(), kWait).wait(kWait + 1));
    }

    // Closes the data channels before the transports that carry them, then the signalling. It also
    // works when join did not get as far as creating the transports. The recorded lists stay, so a
    // test can still read them afterwards.
    void leave() {
        pumps.clear();
        for (auto& pair : {publisherPair, subscriberPair}) pair->close().wait(kWait);
        for (auto& t : {publisher, subscriber}) {
            if (t) t->close().wait(kWait);
        }
        if (signal) signal->cleanUp();
        webRTCQueue()->sync([] {});
    }

    // A video track fed with width x height frames, sent as one stream or with these encodings.
    Published publishVideo(const std::string& name, int width, int height,
                           std::vector<platform::webrtc::RTCRtpEncodingParameters> encodings = {},
                           std::vector<VideoLayer> layers = {}, TrackSource from = pelorix::CAMERA) {
        auto source = WebRTCFactory::createVideoSource(from == pelorix::SCREEN_SHARE);
        auto track = WebRTCFactory::createVideoTrack(source);
        auto pump = std::make_shared<FramePump>(source, width, height);
        // Keeps a reference until leave, so the caller may drop the Published it gets back.
        pumps.push_back(pump);
        auto out = publish(track, name, pelorix::VIDEO, from, [&](AddTrackRequest& r) {
            r.set_width(width);
            r.set_height(height);
            for (auto& l : layers) *r.add_layers() = l;
            RTCRtpTransceiverInit init;
            init.direction = RTCRtpTransceiverDirection::sendOnly;
            init.sendEncodings = encodings;
            return init;
        });
        out.pump = pump;
        return out;
    }

    Published publishAudio(const std::string& name, bool disableDtx) {
        auto track = WebRTCFactory::createAudioTrack(WebRTCFactory::createAudioSource(std::nullopt));
        return publish(track, name, pelorix::AUDIO, pelorix::MICROPHONE, [&](AddTrackRequest& r) {
            r.set_disable_dtx(disableDtx);
            RTCRtpTransceiverInit init;
            init.direction = RTCRtpTransceiverDirection::sendOnly;
            return init;
        });
    }

    Published publish(const std::shared_ptr<RTCMediaStreamTrack>& track, const std::string& name, TrackType type,
                      TrackSource source, std::function<RTCRtpTransceiverInit(AddTrackRequest&)> populate) {
        // `populate` fills in the request and returns the transceiver's settings, which come back
        // in result.result beside the track info. The request is answered before the transceiver
        // is added, so the server knows the track by the time a new offer describes it.
        Published out;
        out.track = track;
        auto result = signal->sendAddTrack<RTCRtpTransceiverInit>(track->trackId(), name, type, source, populate).wait(kWait);
        out.info = result.trackInfo;
        out.transceiver = publisher->addTransceiver(track, result.result).wait(kWait);
        publisher->negotiate();
        return out;
    }

    // No signalling request of its own names the track: the change shows in the renegotiation. The
    // pump stays in `pumps` until leave.
    void unpublish(const Published& p) {
        publisher->removeTrack(p.transceiver->sender()).wait(kWait);
        publisher->negotiate();
    }

    std::string sid() const { return joinResponse.participant().sid(); }
    std::vector<pelorix::DataPacket> receivedPackets() {
        std::lock_guard lock(mutex);
        return packets;
    }
    // The target of every candidate the server trickled, in order.
    std::vector<pelorix::SignalTarget> trickleTargets() {
        std::lock_guard lock(mutex);
        return targets;
    }

    // The first received track with this id (waiting for it), or null.
    std::optional<Received> waitForTrack(const std::string& trackId, size_t nth = 0) {
        std::optional<Received> found;
        waitUntil([&] {
            std::lock_guard lock(mutex);
            size_t seen = 0;
            for (auto& r : received) {
                // `seen` rises only for tracks with this id, so nth 0 is the first arrival and nth
                // 1 the second. Removed tracks still count, because nothing takes them out of
                // `received`.
                if (r.track->trackId() == trackId && seen++ == nth) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The info of participant `sid` in the last participant update that named it.
    std::optional<ParticipantInfo> lastInfoOf(const std::string& participantSid) {
        std::lock_guard lock(mutex);
        std::optional<ParticipantInfo> out;
        // `updates` is in arrival order, so the last match wins.
        for (auto& i : updates)
            if (i.sid() == participantSid) out = i;
        return out;
    }

    // Runs `f` under the mutex, which is not recursive: `f` must not call a method that locks it
    // too, such as receivedPackets. The result is returned by value, so a reference into a list is
    // copied before the unlock.
    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(mutex);
        return f();
    }

    // SignalClientDelegate
    bool signalClient(SignalClient&, const SignalClient::State&, const SignalClient::State&) override { return true; }
    bool signalClient(SignalClient&, const JoinResponse& join) override {
        // Ends the wait in join, which then copies the response into joinResponse.
        record([&] { heardJoin = join; });
        return true;
    }
    bool signalClientDidReceiveAnswer(SignalClient&, const RTCSessionDescription& answer) override {
        publisher->setRemoteDescription(answer);
        return true;
    }
    bool signalClientDidReceiveOffer(SignalClient&, const RTCSessionDescription& offer) override {
        record([&] { log.push_back("offer"); });
        // The copies keep the transport and the client alive until the chain ends. The answer is
        // sent only once it has been set as the local description.
        auto sub = subscriber;
        auto sig = signal;
        sub->setRemoteDescription(offer)
            .then(sub->queue(), [sub] { return sub->createAnswer(); })
            .then(sub->queue(), [sub](const RTCSessionDescription& a) { return sub->setLocalDescription(a); })
            .then(sub->queue(), [sig](const RTCSessionDescription& a) { return sig->sendAnswer(a); });
        return true;
    }
    bool signalClient(SignalClient&, const RTCIceCandidate& candidate, SignalTarget target) override {
        record([&] { targets.push_back(target); });
        (target == pelorix::SUBSCRIBER ? subscriber : publisher)->addIceCandidate(candidate);
        return true;
    }
    bool signalClient(SignalClient&, const std::vector<ParticipantInfo>& infos) override {
        record([&] {
            log.push_back("update");
            // Appended and not merged: a participant named in three updates has three entries.
            updates.insert(updates.end(), infos.begin(), infos.end());
        });
        return true;
    }
    bool signalClient(SignalClient&, const TrackUnpublishedResponse& r) override {
        record([&] { log.push_back("unpublished:" + r.track_sid()); });
        return true;
    }
    bool signalClient(SignalClient&, const pelorix::Room& room) override {
        record([&] { log.push_back("room:" + room.metadata()); });
        return true;
    }
    bool signalClient(SignalClient&, const std::vector<SpeakerInfo>& speakers) override {
        record([&] { log.push_back("speakers:" + std::to_string(speakers.size())); });
        return true;
    }
    bool signalClient(SignalClient&, const std::vector<ConnectionQualityInfo>& q) override {
        record([&] { log.push_back("quality:" + std::to_string(q.size())); });
        return true;
    }
    bool signalClient(SignalClient&, const SubscriptionPermissionUpdate& u) override {
        record([&] {
            // For example "permission:PA_bob:TR_1:0" when the track is not allowed.
            log.push_back("permission:" + u.participant_sid() + ":" + u.track_sid() + ":" + (u.allowed() ? "1" : "0"));
        });
        return true;
    }
    bool signalClient(SignalClient&, const std::vector<StreamStateInfo>& states) override {
        record([&] {
            // One entry for each state, so a single response may add several.
            for (auto& s : states) log.push_back("stream:" + s.track_sid() + ":" + StreamState_Name(s.state()));
        });
        return true;
    }
    bool signalClient(SignalClient&, const std::string& trackSid, const std::vector<SubscribedQuality>& qualities) override {
        record([&] {
            // An enabled quality adds its name and a comma, and disabled ones are left out; with
            // none enabled the entry is "qualities:TR_1:".
            std::string text = "qualities:" + trackSid + ":";
            for (auto& q : qualities)
                if (q.enabled()) text += VideoQuality_Name(q.quality()) + ",";
            log.push_back(text);
        });
        return true;
    }

    // TransportDelegate
    void transportDidUpdate(Transport&, RTCPeerConnectionState) override { events().notify(); }
    void transportDidGenerate(Transport& t, const RTCIceCandidate& candidate) override {
        // The target tells the server which of the two connections the candidate belongs to.
        signal->sendCandidate(candidate, t.target);
    }
    void transportDidOpen(Transport& t, const std::shared_ptr<RTCDataChannel>& channel) override {
        // The publisher's channels were made in join; only those the server opens on the
        // subscriber connection are attached here, and other labels are ignored.
        if (t.target != pelorix::SUBSCRIBER) return;
        if (channel->label() == "_reliable") subscriberPair->setReliable(channel);
        if (channel->label() == "_lossy") subscriberPair->setLossy(channel);
    }
    void transportDidAdd(Transport&, const std::shared_ptr<RTCMediaStreamTrack>& track,
                         const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) override {
        Received r;
        r.track = track;
        for (auto& s : streams) r.streamIds.push_back(s->streamId());
        // The recorder is attached before the entry is recorded, so whoever finds a video track in
        // `received` also finds its recorder.
        if (auto video = std::dynamic_pointer_cast<RTCVideoTrack>(track)) {
            r.frames = std::make_shared<SizeRecorder>(events());
            video->add(r.frames);
        }
        record([&] { received.push_back(r); });
    }
    void transportDidRemove(Transport&, const std::shared_ptr<RTCMediaStreamTrack>& track) override {
        // Only the id is noted; the entry in `received` stays.
        record([&] { removed.push_back(track->trackId()); });
    }
    // Does nothing, because join, publish and unpublish call negotiate themselves after their
    // changes.
    void transportShouldNegotiate(Transport&) override {}
    void transportDidGenerateStats(Transport&, const std::vector<TrackStats>&, pelorix::SignalTarget) override {}

    std::shared_ptr<SignalClient> signal;
    JoinResponse joinResponse;
    std::shared_ptr<Transport> publisher, subscriber;
    std::shared_ptr<RTCDataChannel> publisherReliable;  // the channel under publisherPair's reliable side
    std::shared_ptr<DataChannelPair> publisherPair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
    std::shared_ptr<DataChannelPair> subscriberPair = std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER);

    // Guards `heardJoin` and the lists that the callbacks fill. `pumps` is outside it: only
    // publishVideo and leave touch it here, so call those from one thread.
    std::mutex mutex;
    std::vector<std::string> log;  // responses in arrival order: "offer", "update", "speakers:n", ...
    std::vector<ParticipantInfo> updates;
    std::vector<Received> received;
    std::vector<std::string> removed;
    std::vector<pelorix::DataPacket> packets;
    std::vector<pelorix::SignalTarget> targets;
    std::vector<std::shared_ptr<FramePump>> pumps;
    std::optional<JoinResponse> heardJoin;

private:
    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // Notified after the unlock, since the waiting conditions take the same mutex.
        events().notify();
    }
};

// Counts the frames the server receives of a published track (to judge, without sleeping, that
// frames went on coming while a subscriber got none).
inline std::shared_ptr<SizeRecorder> countArrivals(const devserver::PublishedTrack& track, const std::string& layer = "") {
    auto recorder = std::make_shared<SizeRecorder>(events());
    // `layer` must already be a key of the track's video, as `at` does not add one.
    track.video.at(layer)->add(recorder);
    return recorder;
}

// Compares whole entries: "speakers:1" does not match "speakers:12". It takes the lock itself, so
// it must not be called inside read.
inline bool hasLog(RawParticipant& p, const std::string& entry) {
    return p.read([&] { return std::find(p.log.begin(), p.log.end(), entry) != p.log.end(); });
}

}  // namespace pelorix::sdk::raw
