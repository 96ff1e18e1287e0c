// The development server as a small media server, over loopback with real peer connections: each
// participant is a signalling client with a publisher and a subscriber transport (wired as the
// engine wires them) that publishes real tracks through add-track, a transceiver and publisher
// negotiation. The server forwards them to the others, follows their subscriptions and track
// settings, tells everyone about participants and tracks, and lets tests put messages in at chosen
// points of a session.

#include <gtest/gtest.h>

#include "support/RawParticipant.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using namespace raw;
using namespace std::chrono_literals;
using platform::webrtc::testing::SizeRecorder;

class MediaForwardingE2E : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        for (auto& p : participants) p->leave();
        participants.clear();
        DevServerTest::TearDown();
    }

    std::shared_ptr<RawParticipant> join(const std::string& identity) {
        auto p = std::make_shared<RawParticipant>();
        participants.push_back(p);
        p->join(url(), token(identity));
        return p;
    }
    std::shared_ptr<devserver::MediaSession> media(const RawParticipant& p) { return server->media()->session("room1", p.sid()); }
    std::shared_ptr<const devserver::PublishedTrack> waitForPublished(const std::string& trackSid) {
        std::shared_ptr<const devserver::PublishedTrack> found;
        waitUntil([&] { return (found = server->media()->publishedTrack("room1", trackSid)) != nullptr; });
        return found;
    }
    std::shared_ptr<devserver::SignalSession> signalSession(const RawParticipant& p) {
        for (auto& s : server->sessions())
            if (s->info().participantSid == p.sid()) return s;
        return nullptr;
    }

    std::vector<std::shared_ptr<RawParticipant>> participants;
};

TEST_F(MediaForwardingE2E, PublishedVideoAndAudioReachTheOthersAndALaterJoiner) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    // bob heard of alice's join... and alice of bob's.
    EXPECT_TRUE(waitUntil([&] { return alice->lastInfoOf(bob->sid()).has_value(); }));

    auto adm = WebRTCFactory::peerConnectionFactory().audioDeviceModule();
    const auto silentBefore = adm->playedNonSilentFrames();

    auto video = alice->publishVideo("camera", 320, 180);
    auto audio = alice->publishAudio("microphone", true);
    EXPECT_EQ(video.info.name(), "camera");
    EXPECT_EQ(video.info.type(), pelorix::VIDEO);
    EXPECT_EQ(video.info.width(), 320u);
    EXPECT_EQ(video.info.height(), 180u);
    EXPECT_TRUE(video.info.sid().rfind("TR_", 0) == 0) << video.info.sid();
    EXPECT_TRUE(audio.info.disable_dtx());
    EXPECT_NE(video.info.sid(), audio.info.sid());

    // The server kept the add-track requests as they came.
    auto requests = signalSession(*alice)->addTrackRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].cid(), video.track->trackId());
    EXPECT_EQ(requests[0].width(), 320u);
    EXPECT_TRUE(requests[1].disable_dtx());

    // bob: a participant update listing both tracks, then both tracks on his subscriber connection
    // under "<alice>|<track sid>", each media track named by its track sid.
    ASSERT_TRUE(waitUntil([&] {
        auto info = bob->lastInfoOf(alice->sid());
        return info && info->tracks_size() == 2;
    }));
    for (const auto* p : {&video, &audio}) {
        auto got = bob->waitForTrack(p->info.sid());
        ASSERT_TRUE(got) << p->info.sid();
        ASSERT_EQ(got->streamIds.size(), 1u);
        EXPECT_EQ(got->streamIds[0], alice->sid() + "|" + p->info.sid());
    }
    auto bobVideo = bob->waitForTrack(video.info.sid());
    ASSERT_TRUE(waitUntil([&] { return bobVideo->frames->frames() >= 10; })) << bobVideo->frames->frames();
    EXPECT_EQ(bobVideo->frames->lastFrameSize().width, 320);
    EXPECT_EQ(bobVideo->frames->lastFrameSize().height, 180);
    // The server's device captures nothing, so sound at the clients' playout is alice's, forwarded.
    EXPECT_TRUE(waitUntil([&] { return adm->playedNonSilentFrames() > silentBefore + 20; }));
    EXPECT_TRUE(alice->read([&] { return alice->received.empty(); })) << "nothing of her own comes back";

    // carol joins later: her join response lists alice with her tracks, and both tracks come.
    auto carol = join("carol");
    carol->connectAll();
    auto others = carol->joinResponse.other_participants();
    auto aliceInfo = std::find_if(others.begin(), others.end(), [&](auto& o) { return o.sid() == alice->sid(); });
    ASSERT_NE(aliceInfo, others.end());
    EXPECT_EQ(aliceInfo->tracks_size(), 2);
    auto carolVideo = carol->waitForTrack(video.info.sid());
    ASSERT_TRUE(carolVideo);
    EXPECT_TRUE(carol->waitForTrack(audio.info.sid()));
    EXPECT_TRUE(waitUntil([&] { return carolVideo->frames->frames() >= 10; }));
    EXPECT_TRUE(waitUntil([&] { return alice->lastInfoOf(carol->sid()) && bob->lastInfoOf(carol->sid()); }));
}

TEST_F(MediaForwardingE2E, UnsubscribingAndDisablingStopTheFramesAndUndoingResumesThem) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    auto video = alice->publishVideo("camera", 160, 90);
    auto published = waitForPublished(video.info.sid());
    ASSERT_TRUE(published);
    auto arrivals = countArrivals(*published);
    auto first = bob->waitForTrack(video.info.sid());
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil([&] { return first->frames->frames() >= 5; }));

    // Frames keep arriving at the server while bob gets (almost) none: a few may be on their way.
    auto expectStopped = [&](SizeRecorder& bobFrames) {
        const int atBob = bobFrames.frames();
        const int atServer = arrivals->frames();
        ASSERT_TRUE(waitUntil([&] { return arrivals->frames() >= atServer + 40; }));
        EXPECT_LE(bobFrames.frames(), atBob + 5);
    };

    // Disabled: no renegotiation, a paused stream state, frames stop; enabled again they resume.
    TrackSettings off(false, Dimensions::zero, VideoQuality::high);
    bob->signal->sendUpdateTrackSettings(video.info.sid(), off).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*bob, "stream:" + video.info.sid() + ":PAUSED"); }));
    expectStopped(*first->frames);
    TrackSettings on(true, Dimensions::zero, VideoQuality::high);
    bob->signal->sendUpdateTrackSettings(video.info.sid(), on).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*bob, "stream:" + video.info.sid() + ":ACTIVE"); }));
    const int resumedFrom = first->frames->frames();
    EXPECT_TRUE(waitUntil([&] { return first->frames->frames() >= resumedFrom + 10; }));

    // Unsubscribed: the track leaves bob's connection through a new offer, frames stop; subscribed
    // again it comes back as a new track and frames flow.
    const int offers = media(*bob)->counters().subscriberOffers;
    bob->signal->sendUpdateSubscription(alice->sid(), video.info.sid(), false).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return bob->read([&] { return !bob->removed.empty(); }); }));
    EXPECT_EQ(bob->read([&] { return bob->removed[0]; }), video.info.sid());
    EXPECT_GT(media(*bob)->counters().subscriberOffers, offers);
    EXPECT_TRUE(media(*bob)->forwardedTracks().empty());
    expectStopped(*first->frames);

    bob->signal->sendUpdateSubscription(alice->sid(), video.info.sid(), true).wait(kWait);
    auto second = bob->waitForTrack(video.info.sid(), 1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitUntil([&] { return second->frames->frames() >= 10; }));
}

TEST_F(MediaForwardingE2E, RemovedMutedAndLeavingTracksAreReflectedToTheOthers) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    auto camera = alice->publishVideo("camera", 160, 90);
    auto mic = alice->publishAudio("microphone", false);
    ASSERT_TRUE(bob->waitForTrack(camera.info.sid()));
    ASSERT_TRUE(bob->waitForTrack(mic.info.sid()));

    // Mute: the others see the flag.
    alice->signal->sendMuteTrack(mic.info.sid(), true).wait(kWait);
    ASSERT_TRUE(waitUntil([&] {
        auto info = bob->lastInfoOf(alice->sid());
        return info && std::any_of(info->tracks().begin(), info->tracks().end(),
                                   [&](auto& t) { return t.sid() == mic.info.sid() && t.muted(); });
    }));

    // The sender removed and the publisher renegotiated: the track is unpublished, the others'
    // connections renegotiated without it.
    alice->unpublish(camera);
    ASSERT_TRUE(waitUntil([&] {
        auto info = bob->lastInfoOf(alice->sid());
        return info && info->tracks_size() == 1 && info->tracks(0).sid() == mic.info.sid();
    }));
    ASSERT_TRUE(waitUntil([&] { return bob->read([&] { return !bob->removed.empty(); }); }));
    EXPECT_EQ(bob->read([&] { return bob->removed[0]; }), camera.info.sid());
    EXPECT_FALSE(server->media()->publishedTrack("room1", camera.info.sid()));

    // The server unpublishes on its own: the publisher is told.
    ASSERT_TRUE(server->unpublishTrack("room1", alice->sid(), mic.info.sid()));
    EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "unpublished:" + mic.info.sid()); }));
    EXPECT_TRUE(waitUntil([&] { return bob->read([&] { return bob->removed.size() == 2; }); }));
    EXPECT_FALSE(server->unpublishTrack("room1", alice->sid(), mic.info.sid())) << "gone already";

    // Leaving: the others get the participant as disconnected.
    auto again = alice->publishAudio("microphone", false);
    ASSERT_TRUE(bob->waitForTrack(again.info.sid()));
    alice->signal->sendLeave().wait(kWait);
    ASSERT_TRUE(waitUntil([&] {
        auto info = bob->lastInfoOf(alice->sid());
        return info && info->state() == pelorix::ParticipantInfo::DISCONNECTED;
    }));
    EXPECT_TRUE(waitUntil([&] { return bob->read([&] { return bob->removed.size() == 3; }); }));
    EXPECT_TRUE(server->media()->publishedTracks("room1").empty());
}

// Sends a given message to a participant at a chosen phase of its session, once.
class Injector : public devserver::ServerHooks {
public:
    void at(const std::string& identity, devserver::SessionPhase phase, SignalResponse response) {
        std::lock_guard lock(mutex_);
        plans_.push_back({identity, phase, std::move(response)});
    }
    void onPhase(const std::shared_ptr<devserver::SignalSession>& session, devserver::SessionPhase phase) override {
        std::vector<SignalResponse> due;
        {
            std::lock_guard lock(mutex_);
            for (auto it = plans_.begin(); it != plans_.end();) {
                if (it->identity == session->info().identity && it->phase == phase) {
                    due.push_back(std::move(it->response));
                    it = plans_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& r : due) session->sendResponse(r);
    }

private:
    struct Plan {
        std::string identity;
        devserver::SessionPhase phase;
        SignalResponse response;
    };
    std::mutex mutex_;
    std::vector<Plan> plans_;
};

TEST_F(MediaForwardingE2E, MessagesInjectedAtAPhaseArriveThereAndRoomChangesReachEveryone) {
    auto injector = std::make_shared<Injector>();
    server->setHooks(injector);
    SignalResponse speakers;
    speakers.mutable_speakers_changed()->add_speakers()->set_sid("PA_x");
    injector->at("bob", devserver::SessionPhase::joined, speakers);
    SignalResponse quality;
    quality.mutable_connection_quality()->add_updates()->set_participant_sid("PA_x");
    injector->at("bob", devserver::SessionPhase::beforeSubscriberOffer, quality);
    SignalResponse permission;
    permission.mutable_subscription_permission_update()->set_track_sid("TR_x");
    injector->at("bob", devserver::SessionPhase::afterSubscriberOffer, permission);
    SignalResponse paused;
    auto* state = paused.mutable_stream_state_update()->add_stream_states();
    state->set_track_sid("TR_y");
    state->set_state(pelorix::PAUSED);
    injector->at("alice", devserver::SessionPhase::trackPublished, paused);

    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    // In bob's order of arrival: speakers right after the join, quality before the first offer.
    ASSERT_TRUE(waitUntil([&] { return hasLog(*bob, "quality:1") && hasLog(*bob, "offer"); }));
    auto log = bob->read([&] { return bob->log; });
    auto index = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
    EXPECT_EQ(index("speakers:1"), 0) << ::testing::PrintToString(log);
    EXPECT_EQ(index("quality:1"), index("offer") - 1) << ::testing::PrintToString(log);
    EXPECT_TRUE(hasLog(*alice, "offer"));
    EXPECT_FALSE(hasLog(*alice, "speakers:1")) << "meant for bob only";
    EXPECT_TRUE(waitUntil([&] { return hasLog(*bob, "permission::TR_x:0"); })) << "after the offer";
    EXPECT_FALSE(hasLog(*alice, "stream:TR_y:PAUSED"));
    alice->publishAudio("microphone", false);
    EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "stream:TR_y:PAUSED"); })) << "once a track is published";

    // The data-channel form of a speaker update, delivered on bob's subscriber channel.
    pelorix::DataPacket packet;
    packet.mutable_speaker()->add_speakers()->set_sid(alice->sid());
    media(*bob)->deliver(packet);
    ASSERT_TRUE(waitUntil([&] { return bob->read([&] { return !bob->packets.empty(); }); }));
    EXPECT_EQ(bob->read([&] { return bob->packets[0].speaker().speakers(0).sid(); }), alice->sid());

    // Speakers and qualities as the server reports them to everyone, the speakers in both forms.
    pelorix::SpeakerInfo speaker;
    speaker.set_sid(alice->sid());
    speaker.set_level(0.5f);
    speaker.set_active(true);
    ASSERT_TRUE(server->announceSpeakers("room1", {speaker}, true));
    EXPECT_TRUE(waitUntil([&] { return alice->read([&] { return !alice->packets.empty(); }) &&
                                       bob->read([&] { return bob->packets.size() == 2; }); }));
    EXPECT_FLOAT_EQ(alice->read([&] { return alice->packets[0].speaker().speakers(0).level(); }), 0.5f);
    EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "speakers:1"); }));
    ConnectionQualityInfo q;
    q.set_participant_sid(bob->sid());
    q.set_quality(pelorix::POOR);
    ASSERT_TRUE(server->announceConnectionQuality("room1", {q, q}));
    EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "quality:2") && hasLog(*bob, "quality:2"); }));
    EXPECT_FALSE(server->announceSpeakers("nowhere", {speaker}, true));

    // Room and participant metadata changes from the server.
    ASSERT_TRUE(server->setRoomMetadata("room1", "lights on"));
    EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "room:lights on") && hasLog(*bob, "room:lights on"); }));
    ASSERT_TRUE(server->setParticipantMetadata("room1", alice->sid(), "away"));
    EXPECT_TRUE(waitUntil([&] {
        auto info = bob->lastInfoOf(alice->sid());
        return info && info->metadata() == "away";
    }));
    EXPECT_FALSE(server->setParticipantMetadata("room1", "PA_nobody", "x"));
}

TEST_F(MediaForwardingE2E, APublishersPermissionsDecideWhoReceivesItsTracks) {
    auto alice = join("alice");
    auto bob = join("bob");
    auto carol = join("carol");
    for (auto& p : {alice, bob, carol}) p->connectAll();
    auto video = alice->publishVideo("camera", 160, 90);
    auto bobFirst = bob->waitForTrack(video.info.sid());
    ASSERT_TRUE(bobFirst);
    ASSERT_TRUE(carol->waitForTrack(video.info.sid()));

    // Only carol may receive alice's camera: bob loses it and is told; carol hears nothing.
    auto onlyCarol = std::make_shared<ParticipantTrackPermission>(carol->sid(), false,
                                                                  std::vector<std::string>{video.info.sid()});
    alice->signal->sendUpdateSubscriptionPermission(false, {onlyCarol}).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*bob, "permission:" + alice->sid() + ":" + video.info.sid() + ":0"); }));
    ASSERT_TRUE(waitUntil([&] { return bob->read([&] { return !bob->removed.empty(); }); }));
    EXPECT_TRUE(media(*bob)->forwardedTracks().empty());
    EXPECT_EQ(media(*carol)->forwardedTracks().size(), 1u);
    EXPECT_FALSE(server->media()->allowed("room1", alice->sid(), video.info.sid(), bob->sid()));
    EXPECT_TRUE(server->media()->allowed("room1", alice->sid(), video.info.sid(), carol->sid()));
    EXPECT_FALSE(carol->read([&] {
        return std::any_of(carol->log.begin(), carol->log.end(), [](auto& e) { return e.rfind("permission:", 0) == 0; });
    }));

    // By identity, as the wire also allows: bob named, carol no longer.
    pelorix::SubscriptionPermission byIdentity;
    auto* entry = byIdentity.add_track_permissions();
    entry->set_participant_identity("bob");
    entry->set_all_tracks(true);
    server->media()->setPermission("room1", alice->sid(), byIdentity);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*bob, "permission:" + alice->sid() + ":" + video.info.sid() + ":1"); }));
    EXPECT_TRUE(waitUntil([&] { return hasLog(*carol, "permission:" + alice->sid() + ":" + video.info.sid() + ":0"); }));

    // bob gets the track back, under its sid, and frames flow.
    auto bobAgain = bob->waitForTrack(video.info.sid(), 1);
    ASSERT_TRUE(bobAgain);
    EXPECT_TRUE(waitUntil([&] { return bobAgain->frames->frames() >= 5; }));
}

TEST_F(MediaForwardingE2E, EachSubscriberGetsTheSimulcastLayerItsSettingsChoose) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    std::vector<platform::webrtc::RTCRtpEncodingParameters> encodings(3);
    const std::pair<const char*, double> layers[] = {{"q", 4}, {"h", 2}, {"f", 1}};
    std::vector<VideoLayer> declared;
    for (size_t i = 0; i < 3; ++i) {
        encodings[i].rid = layers[i].first;
        encodings[i].scaleResolutionDownBy = layers[i].second;
        VideoLayer l;
        l.set_quality(static_cast<pelorix::VideoQuality>(i));
        l.set_width(uint32_t(1280 / layers[i].second));
        l.set_height(uint32_t(720 / layers[i].second));
        declared.push_back(l);
    }
    auto video = alice->publishVideo("camera", 1280, 720, encodings, declared);
    EXPECT_TRUE(video.info.simulcast());
    EXPECT_EQ(video.info.layers_size(), 3);
    EXPECT_EQ(signalSession(*alice)->addTrackRequests().at(0).layers_size(), 3);

    // The server receives each layer as a track of its own, at the layer's size.
    ASSERT_TRUE(waitUntil([&] {
        auto p = server->media()->publishedTrack("room1", video.info.sid());
        return p && p->video.size() == 3;
    }));
    auto published = server->media()->publishedTrack("room1", video.info.sid());
    std::map<std::string, std::shared_ptr<SizeRecorder>> arrivals;
    for (auto& [layer, track] : published->video) arrivals[layer] = countArrivals(*published, layer);
    // (The full layer is left out: a loaded machine's encoder may hold it back for long.)
    for (auto& [layer, width] : std::map<std::string, double>{{"q", 320}, {"h", 640}}) {
        EXPECT_TRUE(waitUntil([&] { return arrivals[layer]->lastFrameSize().width == width; })) << layer;
    }

    // bob receives the layer his settings choose: by quality, then by size.
    auto got = bob->waitForTrack(video.info.sid());
    ASSERT_TRUE(got);
    EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "qualities:" + video.info.sid() + ":HIGH,"); }))
        << "high by default";
    struct Case {
        TrackSettings settings;
        double width;
        const char* wanted;
    };
    const Case cases[] = {
        {TrackSettings(true, Dimensions::zero, VideoQuality::low), 320, "LOW,"},
        {TrackSettings(true, Dimensions::zero, VideoQuality::medium), 640, "MEDIUM,"},
        {TrackSettings(true, Dimensions(600, 300), VideoQuality::low), 640, "MEDIUM,"},
        {TrackSettings(true, Dimensions(200, 100), VideoQuality::high), 320, "LOW,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.description());
        bob->signal->sendUpdateTrackSettings(video.info.sid(), c.settings).wait(kWait);
        EXPECT_TRUE(waitUntil([&] { return got->frames->lastFrameSize().width == c.width; }))
            << got->frames->lastFrameSize().width;
        // The publisher hears which qualities anyone still wants.
        EXPECT_TRUE(waitUntil([&] { return hasLog(*alice, "qualities:" + video.info.sid() + ":" + c.wanted); }));
    }
}

// A camera and a shared screen, each sent with the same three layers (q, h, f): the server tells
// the layers of one track from those of the other, every layer of both reaches it at its own size,
// and a subscriber gets both tracks, each at the layer its own settings choose.
TEST_F(MediaForwardingE2E, TwoSimulcastTracksWithTheSameLayersReachASubscriberEachAtItsOwnLayer) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    auto simulcast = [&](const std::string& name, TrackSource from, int width, int height) {
        std::vector<platform::webrtc::RTCRtpEncodingParameters> encodings(3);
        std::vector<VideoLayer> declared;
        const std::pair<const char*, double> layers[] = {{"q", 4}, {"h", 2}, {"f", 1}};
        for (size_t i = 0; i < 3; ++i) {
            encodings[i].rid = layers[i].first;
            encodings[i].scaleResolutionDownBy = layers[i].second;
            VideoLayer l;
            l.set_quality(static_cast<pelorix::VideoQuality>(i));
            l.set_width(uint32_t(width / layers[i].second));
            l.set_height(uint32_t(height / layers[i].second));
            declared.push_back(l);
        }
        return alice->publishVideo(name, width, height, encodings, declared, from);
    };
    // Sizes that tell the tracks apart at every layer.
    auto camera = simulcast("camera", pelorix::CAMERA, 640, 360);
    auto screen = simulcast("screen", pelorix::SCREEN_SHARE, 480, 272);
    ASSERT_TRUE(camera.info.simulcast());
    ASSERT_TRUE(screen.info.simulcast());

    struct Expected {
        const Published* track;
        std::map<std::string, int> widths;  // of the layers that must arrive (a loaded machine's
                                            // encoder may hold the full layer back for long)
    };
    const Expected expected[] = {{&camera, {{"q", 160}, {"h", 320}}}, {&screen, {{"q", 120}, {"h", 240}}}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.track->info.name());
        ASSERT_TRUE(waitUntil([&] {
            auto p = server->media()->publishedTrack("room1", e.track->info.sid());
            return p && p->video.size() == 3;
        }));
        auto published = server->media()->publishedTrack("room1", e.track->info.sid());
        for (const auto& [layer, width] : e.widths) {
            auto arrivals = countArrivals(*published, layer);
            EXPECT_TRUE(waitUntil([&] { return arrivals->frames() >= 10 && arrivals->lastFrameSize().width == width; }))
                << "layer " << layer << ": " << arrivals->frames() << " frames, " << arrivals->lastFrameSize().width;
        }
    }

    // bob gets both; each follows the quality he sets for it alone.
    auto gotCamera = bob->waitForTrack(camera.info.sid());
    auto gotScreen = bob->waitForTrack(screen.info.sid());
    ASSERT_TRUE(gotCamera && gotScreen);
    struct Step {
        VideoQuality camera, screen;
        int cameraWidth, screenWidth;
    };
    const Step steps[] = {
        {VideoQuality::low, VideoQuality::medium, 160, 240},
        {VideoQuality::medium, VideoQuality::low, 320, 120},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.cameraWidth) + "/" + std::to_string(s.screenWidth));
        bob->signal->sendUpdateTrackSettings(camera.info.sid(), TrackSettings(true, Dimensions::zero, s.camera)).wait(kWait);
        bob->signal->sendUpdateTrackSettings(screen.info.sid(), TrackSettings(true, Dimensions::zero, s.screen)).wait(kWait);
        for (auto [got, width] : {std::pair{&gotCamera, s.cameraWidth}, std::pair{&gotScreen, s.screenWidth}}) {
            auto& recorder = (*got)->frames;
            EXPECT_TRUE(waitUntil([&] { return recorder->lastFrameSize().width == width; })) << recorder->lastFrameSize().width;
            const int seen = recorder->frames();
            EXPECT_TRUE(waitUntil([&] { return recorder->frames() >= seen + 10; })) << recorder->frames();
        }
    }
}

// A simulcast publisher renegotiates long after its layers started (its client then sends them
// without their mid and rid: the server knows them by their SSRCs only): an ICE restart, as after a
// resume, then a microphone added. Each layer still reaches the server, and the subscriber still
// gets frames.
TEST_F(MediaForwardingE2E, ASimulcastTrackKeepsFlowingAfterItsPublisherRenegotiates) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->connectAll();
    bob->connectAll();
    std::vector<platform::webrtc::RTCRtpEncodingParameters> encodings(2);
    std::vector<VideoLayer> declared;
    for (size_t i = 0; i < 2; ++i) {
        encodings[i].rid = i == 0 ? "q" : "h";
        encodings[i].scaleResolutionDownBy = i == 0 ? 2 : 1;
        VideoLayer l;
        l.set_quality(static_cast<pelorix::VideoQuality>(i));
        l.set_width(i == 0 ? 320 : 640);
        l.set_height(i == 0 ? 180 : 360);
        declared.push_back(l);
    }
    auto video = alice->publishVideo("camera", 640, 360, encodings, declared);
    ASSERT_TRUE(waitUntil([&] {
        auto p = server->media()->publishedTrack("room1", video.info.sid());
        return p && p->video.size() == 2;
    }));
    auto published = server->media()->publishedTrack("room1", video.info.sid());
    std::map<std::string, std::shared_ptr<SizeRecorder>> arrivals;
    for (auto& [layer, track] : published->video) arrivals[layer] = countArrivals(*published, layer);
    auto got = bob->waitForTrack(video.info.sid());
    ASSERT_TRUE(got);
    // Some seconds of frames: the publisher has had the server's reports on each layer.
    ASSERT_TRUE(waitUntil([&] { return arrivals["q"]->frames() >= 90; }, 60s));

    auto flows = [&](const char* step) {
        SCOPED_TRACE(step);
        const int atBob = got->frames->frames();
        std::map<std::string, int> atServer;
        for (auto& [layer, recorder] : arrivals) atServer[layer] = recorder->frames();
        EXPECT_TRUE(waitUntil([&] { return got->frames->frames() >= atBob + 30; }, 30s)) << got->frames->frames();
        for (auto& [layer, recorder] : arrivals) {
            EXPECT_TRUE(waitUntil([&] { return recorder->frames() >= atServer[layer] + 30; }, 30s))
                << "layer " << layer << ": " << recorder->frames();
        }
    };
    const int offers = media(*alice)->counters().offersAnswered;
    alice->publisher->createAndSendOffer(true).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return media(*alice)->counters().offersAnswered > offers; }));
    flows("after an ICE restart");

    alice->publishAudio("microphone", false);
    ASSERT_TRUE(waitUntil([&] { return media(*alice)->counters().offersAnswered > offers + 1; }));
    flows("after a microphone was added");
}

}  // namespace
}  // namespace pelorix::sdk
