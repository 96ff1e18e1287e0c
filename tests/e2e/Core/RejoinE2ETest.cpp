// Rooms that join the server anew while the call goes on: a full reconnect forced by the server
// with both sides publishing (the media flows both ways again, each side hears one leave and one
// join of the other), a session of one identity replaced by a new one (the others hear the old
// one leave before the new one joins), and a local unpublish that the publisher's close meets
// half-way (it still reaches the observers, once).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/VideoTrack.h"
#include "Pelorix/Types/Options/CameraCaptureOptions.h"
#include "demo/FrameCounter.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;
using testing::waitUntil;

constexpr double kWait = 20.0;

// Statistics on: the received bytes of each remote audio track are sampled every second.
RoomOptions statsOptions() {
    RoomOptions d;
    return RoomOptions(d.defaultCameraCaptureOptions(), d.defaultScreenShareCaptureOptions(), d.defaultAudioCaptureOptions(),
                       d.defaultVideoPublishOptions(), d.defaultAudioPublishOptions(), d.adaptiveStream(), d.dynacast(),
                       d.stopLocalTrackOnUnpublish(), d.suspendLocalVideoTracksInBackground(), true);
}

struct Member : testing::RoomMember {
    Member() : RoomMember(testing::defaultLoopbackConnectOptions(), statsOptions()) {}

    // The remote participant of this identity (the one the room holds now), or null.
    std::shared_ptr<RemoteParticipant> remote(const std::string& identity) const {
        for (const auto& [sid, participant] : room->remoteParticipants()) {
            if (participant->identity() == identity) return participant;
        }
        return nullptr;
    }

    // The subscribed track of this kind of the participant of `identity`, or null.
    std::shared_ptr<Track> remoteTrack(const std::string& identity, Track::Kind kind) const {
        auto participant = remote(identity);
        if (!participant) return nullptr;
        for (const auto& [sid, publication] : participant->tracks()) {
            if (publication->kind() == kind && publication->track()) return publication->track();
        }
        return nullptr;
    }

    void publishCameraAndMicrophone() {
        auto local = room->localParticipant();
        ASSERT_TRUE(local);
        auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
        ASSERT_TRUE(local->publishVideoTrack(LocalVideoTrack::createCameraTrack(std::nullopt, options)).wait(kWait));
        ASSERT_TRUE(local->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait));
    }
};

// What arrives now of `identity`'s audio and video at `member`: frames rendered and audio bytes
// received both grow.
::testing::AssertionResult receivesMedia(Member& member, const std::string& identity) {
    std::shared_ptr<Track> video;
    std::shared_ptr<Track> audio;
    auto found = waitUntil("the subscribed audio and video of " + identity, [&] {
        video = member.remoteTrack(identity, Track::Kind::video);
        audio = member.remoteTrack(identity, Track::Kind::audio);
        return video && audio;
    });
    if (!found) return found;
    auto counter = std::make_shared<demo::FrameCounter>(false);
    auto videoTrack = std::dynamic_pointer_cast<VideoTrack>(video);
    if (!videoTrack) return ::testing::AssertionFailure() << "the video track renders nothing";
    videoTrack->add(counter);
    auto bytes = [&] { return audio->stats() ? audio->stats()->bytesReceived() : int64_t(0); };
    const int64_t bytesBefore = bytes();
    auto frames = waitUntil("10 video frames of " + identity, [&] { return counter->frames() >= 10; });
    auto sound = waitUntil("audio bytes of " + identity, [&] { return bytes() > bytesBefore + 1000; });
    videoTrack->remove(counter);
    if (!frames) return frames;
    return sound;
}

std::shared_ptr<devserver::SignalSession> liveSessionOf(devserver::DevServer& server, const std::string& sid) {
    for (const auto& session : server.sessions()) {
        if (!session->hasEnded() && session->info().participantSid == sid) return session;
    }
    return nullptr;
}

// The server asks the room to join again: a leave that allows a reconnect, handled by the room,
// then the socket's close.
::testing::AssertionResult askForAFullRejoin(devserver::SignalSession& session, Room& room) {
    session.sendLeave(true);
    auto asked = waitUntil("the room to take the leave", [&] {
        return RoomInternals::engine(room)->state().get(&Engine::State::nextPreferredReconnectMode).has_value();
    });
    session.close(1000, "leave");
    return asked;
}

// The position of the first event equal to `event`, or npos.
size_t indexOf(const std::vector<std::string>& events, const std::string& event) {
    auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? std::string::npos : static_cast<size_t>(it - events.begin());
}

class RejoinE2ETest : public ::pelorix::testing::DevServerTest {};

// The server asks alice to join again (a leave that allows a reconnect, then the socket's close):
// she cleans up and joins anew. Her camera and microphone are published again, so the media flows
// both ways once more; each side hears the other leave once and join once, in that order.
TEST_F(RejoinE2ETest, AFullReconnectPublishesTheLocalTracksAgainAndReportsTheOthersJoin) {
    LogCapture logs(LogLevel::debug);
    Member alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    alice.publishCameraAndMicrophone();
    bob.publishCameraAndMicrophone();
    ASSERT_TRUE(receivesMedia(alice, "bob"));
    ASSERT_TRUE(receivesMedia(bob, "alice"));
    const std::string aliceSid = alice.room->localParticipant()->sid();
    const std::string bobSid = bob.room->localParticipant()->sid();
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    alice.recorder->clear();
    bob.recorder->clear();

    auto session = liveSessionOf(*server, aliceSid);
    ASSERT_TRUE(session);
    ASSERT_TRUE(askForAFullRejoin(*session, *alice.room));
    ASSERT_TRUE(alice.recorder->waitFor("state:connected<-reconnecting", kWait));
    EXPECT_EQ(logs.count("[reconnect] starting FULL reconnect sequence..."), 1u);

    // Alice publishes both tracks again, with their kinds and names; the media flows both ways.
    ASSERT_TRUE(waitUntil([&] {
        auto local = alice.room->localParticipant();
        return local && local->tracks().size() == 2u;
    })) << "alice publishes " << alice.room->localParticipant()->tracks().size() << " track(s) after the rejoin";
    EXPECT_TRUE(receivesMedia(alice, "bob"));
    EXPECT_TRUE(receivesMedia(bob, "alice"));

    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    const auto aliceEvents = alice.recorder->events();
    EXPECT_EQ(alice.recorder->count("leave:" + bobSid), 1u) << ::testing::PrintToString(aliceEvents);
    EXPECT_EQ(alice.recorder->count("join:" + bobSid), 1u) << ::testing::PrintToString(aliceEvents);
    EXPECT_LT(indexOf(aliceEvents, "leave:" + bobSid), indexOf(aliceEvents, "join:" + bobSid));
    // The host hears its tracks go at the clean-up and come back after it.
    EXPECT_EQ(alice.recorder->eventsStartingWith("localUnpublished:" + aliceSid + "/").size(), 2u)
        << ::testing::PrintToString(aliceEvents);
    const auto newSid = alice.room->localParticipant()->sid();
    EXPECT_EQ(alice.recorder->eventsStartingWith("localPublished:" + newSid + "/").size(), 2u)
        << ::testing::PrintToString(aliceEvents);
    EXPECT_EQ(logs.count("[unpublish] failed"), 0u);

    // Bob: alice's old session leaves once, her new one joins once, and she is in his room.
    const auto bobEvents = bob.recorder->events();
    const auto newAlice = bob.remote("alice");
    ASSERT_TRUE(newAlice);
    if (newAlice->sid() != aliceSid) {
        EXPECT_EQ(bob.recorder->count("leave:" + aliceSid), 1u) << ::testing::PrintToString(bobEvents);
        EXPECT_EQ(bob.recorder->count("join:" + newAlice->sid()), 1u) << ::testing::PrintToString(bobEvents);
        EXPECT_LT(indexOf(bobEvents, "leave:" + aliceSid), indexOf(bobEvents, "join:" + newAlice->sid()));
    }
    EXPECT_EQ(bob.room->remoteParticipants().size(), 1u);
}

// The same track, muted, stays muted after the rejoin: published again, then muted.
TEST_F(RejoinE2ETest, AFullReconnectPublishesAMutedTrackAgainMuted) {
    Member alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    auto track = LocalAudioTrack::createTrack("microphone");
    auto publication = alice.room->localParticipant()->publishAudioTrack(track).wait(kWait);
    ASSERT_TRUE(publication);
    publication->mute().wait(kWait);
    ASSERT_TRUE(waitUntil([&] {
        auto remote = bob.remote("alice");
        auto pub = remote ? remote->getTrackPublication(publication->sid()) : nullptr;
        return pub && pub->muted();
    }));

    auto session = liveSessionOf(*server, alice.room->localParticipant()->sid());
    ASSERT_TRUE(session);
    alice.recorder->clear();
    ASSERT_TRUE(askForAFullRejoin(*session, *alice.room));
    ASSERT_TRUE(alice.recorder->waitFor("state:connected<-reconnecting", kWait));

    std::shared_ptr<LocalTrackPublication> again;
    ASSERT_TRUE(waitUntil([&] {
        auto local = alice.room->localParticipant();
        auto pubs = local ? local->localAudioTracks() : std::vector<std::shared_ptr<LocalTrackPublication>>{};
        again = pubs.empty() ? nullptr : pubs.front();
        return again && again->muted();
    }));
    EXPECT_NE(again->sid(), publication->sid());
    EXPECT_EQ(again->track(), std::static_pointer_cast<Track>(track));
    EXPECT_TRUE(track->muted());
    // The mute's stop of the track may still be finishing when the flag reads muted.
    EXPECT_TRUE(waitUntil([&] { return track->trackState() == Track::TrackState::stopped; }))
        << "the muted track kept running";
    // Bob sees the new publication muted.
    EXPECT_TRUE(waitUntil([&] {
        auto remote = bob.remote("alice");
        auto pub = remote ? remote->getTrackPublication(again->sid()) : nullptr;
        return pub && pub->muted();
    }));
}

// A new session of an identity takes the place of the old one at the server, which announces the
// old one's departure first. Bob holds the old participant's clean-up (on its queue) until the new
// one is in his room: its join still comes only after the old one's leave.
struct ReplacementCase {
    const char* name;
    bool fullRejoin;  // else a second room connects with the same identity
};

class SessionReplacementE2ETest : public RejoinE2ETest, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(SessionReplacementE2ETest, TheOthersHearTheOldSessionLeaveBeforeTheNewOneJoins) {
    Member bob, alice, second;
    bob.room->connect(url(), token("bob")).wait(kWait);
    alice.room->connect(url(), token("alice")).wait(kWait);
    ASSERT_TRUE(alice.room->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait));
    const std::string oldSid = alice.room->localParticipant()->sid();
    ASSERT_TRUE(bob.recorder->waitFor("join:" + oldSid, kWait));
    ASSERT_TRUE(waitUntil([&] { return bob.remoteTrack("alice", Track::Kind::audio) != nullptr; }));
    auto old = bob.remote("alice");
    ASSERT_TRUE(old);
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    bob.recorder->clear();

    Promise<void> gate;
    ParticipantInternals::queue(*old)->async([gate] { gate.wait(kWait); });
    if (GetParam().fullRejoin) {
        auto session = liveSessionOf(*server, oldSid);
        ASSERT_TRUE(session);
        ASSERT_TRUE(askForAFullRejoin(*session, *alice.room));
    } else {
        second.room->connect(url(), token("alice")).wait(kWait);
    }
    std::shared_ptr<RemoteParticipant> replacement;
    const bool replaced = waitUntil([&] {
        replacement = bob.remote("alice");
        return replacement && replacement != old;
    });
    const bool flushed = replaced && bob.recorder->flush(*bob.room);
    const auto whileHeld = bob.recorder->events();
    gate.fulfill();
    ASSERT_TRUE(replaced) << "bob never saw the new session of alice";
    ASSERT_TRUE(flushed);
    EXPECT_EQ(indexOf(whileHeld, "join:" + replacement->sid()), std::string::npos)
        << "joined while the old session's leave was still to come: " << ::testing::PrintToString(whileHeld);

    ASSERT_TRUE(bob.recorder->waitFor("join:" + replacement->sid(), kWait))
        << ::testing::PrintToString(bob.recorder->events());
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    const auto events = bob.recorder->events();
    EXPECT_EQ(bob.recorder->count("leave:" + oldSid), 1u) << ::testing::PrintToString(events);
    EXPECT_EQ(bob.recorder->count("join:" + replacement->sid()), 1u) << ::testing::PrintToString(events);
    EXPECT_LT(indexOf(events, "leave:" + oldSid), indexOf(events, "join:" + replacement->sid()))
        << ::testing::PrintToString(events);
    // The last word about alice is her join.
    std::string last;
    for (const auto& e : events) {
        if (e == "leave:" + oldSid || e == "join:" + replacement->sid()) last = e;
    }
    EXPECT_EQ(last, "join:" + replacement->sid());
}

INSTANTIATE_TEST_SUITE_P(Flows, SessionReplacementE2ETest,
                         ::testing::Values(ReplacementCase{"FullRejoin", true}, ReplacementCase{"SecondSession", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A local unpublish that has taken the sender off the publisher when the publisher closes (the room
// cleans up): there is nothing left to negotiate, the track is off the call, and the observers hear
// of the unpublish once.
TEST_F(RejoinE2ETest, AnUnpublishThatThePublishersCloseOvertakesStillReachesTheObserversOnce) {
    LogCapture logs(LogLevel::debug);
    Member alice;
    alice.room->connect(url(), token("alice")).wait(kWait);
    auto local = alice.room->localParticipant();
    auto track = LocalAudioTrack::createTrack("microphone");
    auto publication = local->publishAudioTrack(track).wait(kWait);
    ASSERT_TRUE(publication);
    auto sender = track->sender();
    ASSERT_TRUE(sender);
    auto engine = RoomInternals::engine(*alice.room);
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    alice.recorder->clear();

    // The participant's queue is held: the unpublish stops after the sender's removal, before it
    // asks for a negotiation. The publisher closes in that moment.
    Promise<void> gate;
    ParticipantInternals::queue(*local)->async([gate] { gate.wait(kWait); });
    auto unpublished = local->unpublish(publication, true);
    const bool removed = waitUntil([&] { return sender->track() == nullptr; });
    std::exception_ptr closeError;
    try {
        if (removed) engine->cleanUpRTC().wait(kWait);
    } catch (...) {
        closeError = std::current_exception();
    }
    gate.fulfill();
    ASSERT_TRUE(removed) << "the sender was never taken off the publisher";
    ASSERT_FALSE(closeError);
    ASSERT_EQ(engine->publisher(), nullptr);

    EXPECT_NO_THROW(unpublished.wait(kWait));
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    EXPECT_EQ(alice.recorder->count("localUnpublished:" + local->sid() + "/" + publication->sid()), 1u)
        << ::testing::PrintToString(alice.recorder->events());
    EXPECT_TRUE(local->tracks().empty());
    EXPECT_EQ(logs.count("[unpublish] failed"), 0u);
}

}  // namespace
}  // namespace pelorix::sdk
