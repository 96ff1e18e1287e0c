// Remote participants and their publications in a room connected to the development server over
// loopback, with real peer connections: the others are raw server participants that publish real
// media; the room under test builds participants and publications from the join response and the
// live updates, attaches the media that arrives, and raises the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/Support/AudioManager.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/LogCapture.h"
#include "support/RawParticipant.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingRoomDelegate.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using raw::RawParticipant;
using testing::LogCapture;
using testing::RecordingRoomDelegate;

constexpr double kWaitSeconds = 20.0;

RoomOptions adaptiveStreamOptions() {
    return RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                       VideoPublishOptions(), AudioPublishOptions(), true);
}

// A view stand-in: counts frames and reports the adaptive-stream answers the test sets.
class TestRenderer final : public VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return visible.load(); }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {width.load(), height.load()}; }
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (frame) ++frames;
    }
    std::atomic<bool> visible{true};
    std::atomic<double> width{319.2};
    std::atomic<double> height{179.6};
    std::atomic<int> frames{0};
};

using ::pelorix::testing::waitUntil;

class ParticipantsE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        if (room) {
            try {
                room->disconnect().wait(kWaitSeconds);
            } catch (...) {
            }
        }
        for (auto& p : others) p->leave();
        others.clear();
        DevServerTest::TearDown();
    }

    std::shared_ptr<RawParticipant> other(const std::string& identity) {
        auto p = std::make_shared<RawParticipant>();
        others.push_back(p);
        p->join(url(), token(identity));
        return p;
    }

    void connectRoom(const std::optional<RoomOptions>& options = std::nullopt) {
        room = Room::make(recorder, testing::defaultLoopbackConnectOptions(), options);
        room->connect(url(), token("carol")).wait(kWaitSeconds);
    }

    std::shared_ptr<RemoteParticipant> remote(const std::string& sid) {
        auto all = room->remoteParticipants();
        auto it = all.find(sid);
        return it == all.end() ? nullptr : it->second;
    }

    std::vector<std::shared_ptr<RawParticipant>> others;
    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room;
};

TEST_F(ParticipantsE2ETest, JoiningARoomWithTwoParticipantsBuildsThemSilentlyAndReceivesTheirMedia) {
    auto alice = other("alice");
    auto bob = other("bob");
    alice->connectAll();
    bob->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    auto audio = bob->publishAudio("microphone", true);
    ASSERT_TRUE(waitUntil([&] { return server->media()->publishedTrack("room1", audio.info.sid()) != nullptr; }));

    connectRoom();
    ASSERT_EQ(room->remoteParticipants().size(), 2u);
    auto a = remote(alice->sid());
    auto b = remote(bob->sid());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->identity(), "alice");
    EXPECT_EQ(b->identity(), "bob");
    ASSERT_TRUE(a->getTrackPublication(video.info.sid()));
    ASSERT_TRUE(b->getTrackPublication(audio.info.sid()));
    EXPECT_EQ(a->getTrackPublication(video.info.sid())->kind(), Track::Kind::video);
    EXPECT_EQ(b->getTrackPublication(audio.info.sid())->source(), Track::Source::microphone);
    ASSERT_NE(room->localParticipant(), nullptr);
    EXPECT_EQ(room->localParticipant()->identity(), "carol");

    // The media arrives: both tracks are attached and started; the video reaches a renderer and the
    // audio track counts as playing.
    ASSERT_TRUE(recorder->waitFor("subscribed:" + alice->sid() + "/" + video.info.sid(), kWaitSeconds));
    ASSERT_TRUE(recorder->waitFor("subscribed:" + bob->sid() + "/" + audio.info.sid(), kWaitSeconds));
    auto videoTrack = std::dynamic_pointer_cast<RemoteVideoTrack>(a->getTrackPublication(video.info.sid())->track());
    ASSERT_TRUE(videoTrack);
    auto renderer = std::make_shared<TestRenderer>();
    videoTrack->add(std::shared_ptr<VideoRenderer>(renderer));
    EXPECT_TRUE(waitUntil([&] { return renderer->frames.load() >= 3; }));
    EXPECT_TRUE(waitUntil([] { return AudioManager::shared()->remoteTracksCount() == 1; }));
    EXPECT_TRUE(b->getTrackPublication(audio.info.sid())->subscribed());

    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->eventsStartingWith("join:").empty());
    EXPECT_TRUE(recorder->eventsStartingWith("published:").empty());

    // Bob leaves: his audio track is stopped before it is dropped, so the audio count falls.
    bob->signal->sendLeave().wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("leave:" + bob->sid(), kWaitSeconds));
    EXPECT_TRUE(waitUntil([] { return AudioManager::shared()->remoteTracksCount() == 0; }));
    EXPECT_EQ(remote(bob->sid()), nullptr);
    EXPECT_EQ(recorder->count("unsubscribed:" + bob->sid() + "/" + audio.info.sid()), 1u);
}

TEST_F(ParticipantsE2ETest, LiveUpdatesRaiseTheirEventsInOrder) {
    connectRoom();
    auto alice = other("alice");
    ASSERT_TRUE(recorder->waitFor("join:" + alice->sid(), kWaitSeconds));
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    std::string pub = alice->sid() + "/" + video.info.sid();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));
    // Published comes before subscribed on the room's queue.
    auto order = recorder->events();
    auto published = std::find(order.begin(), order.end(), "published:" + pub);
    auto subscribed = std::find(order.begin(), order.end(), "subscribed:" + pub);
    EXPECT_LT(published, subscribed);

    // Mute and unmute from the publisher.
    alice->signal->sendMuteTrack(video.info.sid(), true).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("muted:" + pub + ":true", kWaitSeconds));
    alice->signal->sendMuteTrack(video.info.sid(), false).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("muted:" + pub + ":false", kWaitSeconds));

    // Speakers, both forms; qualities; room and participant metadata.
    SpeakerInfo speaker;
    speaker.set_sid(alice->sid());
    speaker.set_level(0.7f);
    speaker.set_active(true);
    ASSERT_TRUE(server->announceSpeakers("room1", {speaker}, false));
    ASSERT_TRUE(recorder->waitFor("speakers:" + alice->sid(), kWaitSeconds));
    EXPECT_TRUE(waitUntil([&] { return remote(alice->sid())->isSpeaking(); }));
    ASSERT_EQ(room->activeSpeakers().size(), 1u);
    // The data-channel form is the complete list: naming only somebody unknown silences alice
    // (the signalling form of the same message changes nobody: alice stays the active speaker).
    recorder->clear();
    SpeakerInfo nobody;
    nobody.set_sid("PA_nobody");
    nobody.set_level(0.3f);
    ASSERT_TRUE(server->announceSpeakers("room1", {nobody}, true));
    ASSERT_TRUE(recorder->waitFor("speakers:", kWaitSeconds));
    ASSERT_TRUE(recorder->waitFor("speakers:" + alice->sid(), kWaitSeconds));
    EXPECT_TRUE(waitUntil([&] { return !remote(alice->sid())->isSpeaking(); }));
    EXPECT_EQ(remote(alice->sid())->audioLevel(), 0.0f);

    ConnectionQualityInfo quality;
    quality.set_participant_sid(alice->sid());
    quality.set_quality(pelorix::EXCELLENT);
    ASSERT_TRUE(server->announceConnectionQuality("room1", {quality}));
    ASSERT_TRUE(recorder->waitFor("quality:" + alice->sid() + ":3", kWaitSeconds));

    ASSERT_TRUE(server->setRoomMetadata("room1", "topic"));
    ASSERT_TRUE(recorder->waitFor("metadata:topic", kWaitSeconds));
    ASSERT_TRUE(server->setParticipantMetadata("room1", alice->sid(), "busy"));
    ASSERT_TRUE(recorder->waitFor("participantMetadata:" + alice->sid() + ":busy", kWaitSeconds));

    // Permission: alice allows nobody, then everybody again.
    alice->signal->sendUpdateSubscriptionPermission(false, {}).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("canSubscribe:" + pub + ":false", kWaitSeconds));
    auto publication = remote(alice->sid())->getTrackPublication(video.info.sid());
    EXPECT_TRUE(waitUntil([&] { return publication->subscriptionState() == SubscriptionState::notAllowed; }));
    alice->signal->sendUpdateSubscriptionPermission(true, {}).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("canSubscribe:" + pub + ":true", kWaitSeconds));

    // Unpublish: the track is detached and the publication goes; then alice leaves.
    ASSERT_TRUE(server->unpublishTrack("room1", alice->sid(), video.info.sid()));
    ASSERT_TRUE(recorder->waitFor("unpublished:" + pub, kWaitSeconds));
    EXPECT_GE(recorder->count("unsubscribed:" + pub), 1u);
    EXPECT_EQ(remote(alice->sid())->getTrackPublication(video.info.sid()), nullptr);
    alice->signal->sendLeave().wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("leave:" + alice->sid(), kWaitSeconds));
    EXPECT_TRUE(room->remoteParticipants().empty());
}

TEST_F(ParticipantsE2ETest, AdaptiveStreamSendsTrackSettingsAsTheViewChanges) {
    LogCapture logs(LogLevel::debug);
    auto alice = other("alice");
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    connectRoom(adaptiveStreamOptions());
    ASSERT_TRUE(recorder->waitFor("subscribed:" + alice->sid() + "/" + video.info.sid(), kWaitSeconds));
    auto publication = remote(alice->sid())->getTrackPublication(video.info.sid());
    auto track = std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track());
    ASSERT_TRUE(track);
    auto renderer = std::make_shared<TestRenderer>();
    track->add(std::shared_ptr<VideoRenderer>(renderer));

    // A visible view at 319.2 x 179.6 asks for 320 x 180, once.
    ASSERT_TRUE(waitUntil([&] { return publication->trackSettings() == TrackSettings(true, Dimensions(320, 180), VideoQuality::low); }));
    ASSERT_TRUE(waitUntil([&] {
        return logs.contains("[adaptiveStream] sending TrackSettings(enabled: true, dimensions: 320x180");
    }));
    EXPECT_TRUE(waitUntil([&] { return renderer->frames.load() >= 3; }));

    // The view hides: the settings go out disabled, the server stops forwarding, the track stops
    // receiving.
    renderer->visible = false;
    ASSERT_TRUE(waitUntil([&] { return !publication->trackSettings().enabled; }));
    auto forwarded = [&] {
        for (const auto& t : server->media()->session("room1", room->localParticipant()->sid())->forwardedTracks()) {
            if (t.trackSid == video.info.sid()) return t.enabled;
        }
        return true;
    };
    EXPECT_TRUE(waitUntil([&] { return !forwarded(); }));
    EXPECT_FALSE(std::dynamic_pointer_cast<platform::webrtc::RTCVideoTrack>(track->mediaTrack())->shouldReceive());
    EXPECT_EQ(logs.count("[adaptiveStream] sending TrackSettings(enabled: true, dimensions: 320x180"), 1u);

    // Shown again, larger: forwarding resumes with the new size.
    renderer->width = 640;
    renderer->height = 360;
    renderer->visible = true;
    EXPECT_TRUE(waitUntil([&] { return forwarded(); }));
    EXPECT_TRUE(waitUntil([&] { return publication->trackSettings().dimensions == Dimensions(640, 360); }));
}

TEST_F(ParticipantsE2ETest, UnsubscribingDetachesTheTrackAndSubscribingAttachesItAgain) {
    auto alice = other("alice");
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    connectRoom();
    std::string pub = alice->sid() + "/" + video.info.sid();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));
    auto publication = remote(alice->sid())->getTrackPublication(video.info.sid());

    publication->set(false).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("unsubscribed:" + pub, kWaitSeconds));
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_FALSE(publication->subscribed());

    recorder->clear();
    publication->set(true).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));
    EXPECT_TRUE(publication->subscribed());
}

// The engine's reconnect and transport lines, for the failure message of a reconnect that did not end.
std::string reconnectTrail(const LogCapture& logs) {
    std::string out;
    for (const auto& r : logs.records()) {
        const auto& m = r.message;
        if (m.rfind("Engine.", 0) == 0 || m.rfind("Room.", 0) == 0 || m.find("server version") != std::string::npos)
            out += "  " + m + "\n";
    }
    return out;
}

TEST_F(ParticipantsE2ETest, AFullReconnectRebuildsTheParticipantsAndReportsTheirJoinsAgain) {
    LogCapture logs(LogLevel::debug);
    auto alice = other("alice");
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    connectRoom();
    std::string pub = alice->sid() + "/" + video.info.sid();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));
    auto before = remote(alice->sid());
    // Unsubscribed by wish: the sync state after a quick reconnect must carry it.
    before->getTrackPublication(video.info.sid())->set(false).wait(kWaitSeconds);
    ASSERT_TRUE(recorder->waitFor("unsubscribed:" + pub, kWaitSeconds));
    auto remotePublications = RoomInternals::engineRoom(*room).remotePublications();
    ASSERT_EQ(remotePublications.size(), 1u);
    EXPECT_EQ(remotePublications[0].sid, video.info.sid());
    EXPECT_FALSE(remotePublications[0].subscribed);

    // A full reconnect: the participants are cleaned up with their events and rebuilt by the new
    // join response, which announces them again: each leave is followed by one join.
    recorder->clear();
    RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.nextPreferredReconnectMode = ReconnectMode::full; });
    for (const auto& s : server->sessions()) {
        if (s->info().participantSid == room->localParticipant()->sid()) s->close();
    }
    ASSERT_TRUE(recorder->waitFor("leave:" + alice->sid(), kWaitSeconds)) << reconnectTrail(logs);
    ASSERT_TRUE(recorder->waitFor("state:connected<-reconnecting", kWaitSeconds)) << reconnectTrail(logs);
    auto after = remote(alice->sid());
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->getTrackPublication(video.info.sid()));
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->eventsStartingWith("join:"), std::vector<std::string>{"join:" + alice->sid()});
    auto events = recorder->events();
    EXPECT_LT(std::find(events.begin(), events.end(), "leave:" + alice->sid()),
              std::find(events.begin(), events.end(), "join:" + alice->sid()));
}

// The server ends the session asking for a rejoin (a leave that allows a reconnect, then the
// socket's close). The full reconnect that follows cleans the participants up both as it begins
// and in its own clean-up, here overlapping: the other participant's leave is reported once, and
// it is back after.
TEST_F(ParticipantsE2ETest, AFullReconnectForcedByTheServerReportsEachLeaveOnce) {
    LogCapture logs(LogLevel::debug);
    auto alice = other("alice");
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    connectRoom();
    const std::string pub = alice->sid() + "/" + video.info.sid();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));

    recorder->clear();
    std::shared_ptr<devserver::SignalSession> session;
    for (const auto& s : server->sessions()) {
        if (s->info().participantSid == room->localParticipant()->sid()) session = s;
    }
    ASSERT_TRUE(session);
    // The first participant clean-up (it begins with the full reconnect) is held at alice until the
    // second has begun: the two overlap however fast either of them runs.
    Promise<void> gate;
    const size_t cleanUpsBefore = logs.count("notify: true");
    ParticipantInternals::queue(*remote(alice->sid()))->async([gate] { gate.wait(kWaitSeconds); });
    session->sendLeave(true);
    ASSERT_TRUE(waitUntil([&] {
        return RoomInternals::engine(*room)->state().get(&Engine::State::nextPreferredReconnectMode).has_value();
    }));
    session->close(1000, "leave");
    const auto bothBegun = waitUntil([&] { return logs.count("notify: true") == cleanUpsBefore + 2; });
    gate.fulfill();
    ASSERT_TRUE(bothBegun) << reconnectTrail(logs);
    ASSERT_TRUE(recorder->waitFor("state:connected<-reconnecting", kWaitSeconds)) << reconnectTrail(logs);
    EXPECT_EQ(logs.count("[reconnect] starting FULL reconnect sequence..."), 1u);
    ASSERT_TRUE(recorder->waitFor("subscribed:" + pub, kWaitSeconds));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:" + alice->sid()), 1u) << ::testing::PrintToString(recorder->events());
    EXPECT_EQ(recorder->count("unpublished:" + pub), 1u) << ::testing::PrintToString(recorder->events());
    EXPECT_TRUE(remote(alice->sid()));
}

TEST_F(ParticipantsE2ETest, TheSyncStateAfterAQuickReconnectCarriesTheRemoteSubscriptions) {
    auto alice = other("alice");
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    auto audio = alice->publishAudio("microphone", true);
    connectRoom();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + alice->sid() + "/" + video.info.sid(), kWaitSeconds));
    ASSERT_TRUE(recorder->waitFor("subscribed:" + alice->sid() + "/" + audio.info.sid(), kWaitSeconds));
    // Auto-subscribe is on: only the video, unsubscribed by wish, differs from it.
    remote(alice->sid())->getTrackPublication(video.info.sid())->set(false).wait(kWaitSeconds);

    auto localSid = room->localParticipant()->sid();
    std::shared_ptr<devserver::SignalSession> first;
    for (const auto& session : server->sessions()) {
        if (session->info().participantSid == localSid) first = session;
    }
    ASSERT_TRUE(first);
    recorder->clear();
    first->drop();
    ASSERT_TRUE(recorder->waitFor("state:connected<-reconnecting", kWaitSeconds));
    std::shared_ptr<devserver::SignalSession> resumed;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& session : server->sessions()) {
            if (session != first && session->info().participantSid == localSid) resumed = session;
        }
        return resumed != nullptr;
    }));
    ASSERT_TRUE(resumed->waitForRequest([](const SignalRequest& r) { return r.has_sync_state(); }, kWaitSeconds));
    auto syncs = resumed->syncStates();
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_FALSE(syncs[0].subscription().subscribe());
    ASSERT_EQ(syncs[0].subscription().track_sids_size(), 1);
    EXPECT_EQ(syncs[0].subscription().track_sids(0), video.info.sid());
    // The participants survive a quick reconnect: no leave, no join.
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->eventsStartingWith("leave:").empty());
    EXPECT_TRUE(recorder->eventsStartingWith("join:").empty());
}

// A server whose participants may resume for one second after their socket ends without a leave.
class DepartureE2ETest : public ParticipantsE2ETest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = ParticipantsE2ETest::serverSettings();
        settings.departureTimeout = kDepartureSeconds;
        return settings;
    }
    static constexpr double kDepartureSeconds = 1.0;
};

TEST_F(DepartureE2ETest, AParticipantWhoseSocketEndsWithoutALeaveIsGoneForTheOthersOnceItsDepartureExpires) {
    auto alice = other("alice");
    alice->connectAll();
    auto video = alice->publishVideo("camera", 320, 240);
    connectRoom();
    const auto aliceSid = alice->sid();
    ASSERT_TRUE(recorder->waitFor("subscribed:" + aliceSid + "/" + video.info.sid(), kWaitSeconds));

    // Alice's process dies: her socket ends without a leave, and she never comes back.
    std::shared_ptr<devserver::SignalSession> session;
    for (const auto& s : server->sessions()) {
        if (s->info().participantSid == aliceSid) session = s;
    }
    ASSERT_TRUE(session);
    const auto dropped = std::chrono::steady_clock::now();
    session->drop();

    ASSERT_TRUE(recorder->waitFor("leave:" + aliceSid, kDepartureSeconds + kWaitSeconds));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    EXPECT_GE(waited, kDepartureSeconds * 0.9) << "she could still have resumed";
    EXPECT_TRUE(recorder->waitFor("unpublished:" + aliceSid + "/" + video.info.sid(), kWaitSeconds));
    EXPECT_EQ(remote(aliceSid), nullptr);
    EXPECT_TRUE(server->media()->publishedTracks("room1").empty()) << "her track is no longer forwarded";
    EXPECT_EQ(server->rooms().participants("room1").size(), 1u);
}

}  // namespace
}  // namespace pelorix::sdk
