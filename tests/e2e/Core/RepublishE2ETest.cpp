// What a room publishes once a full reconnect ends: exactly what its user asked for by then, in the
// state last asked. The server holds the rejoin's handshake while the user acts (unpublishes,
// mutes, unmutes, switches a source, leaves or enters the background), or withholds a track's
// add-track answer to keep its publish on its way; each case then judges the end state at the
// publisher, at the server and at the other participant.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Support/WebSocket.h"
#include "Pelorix/Types/Options/CameraCaptureOptions.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "platform/uikit/UIApplication.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingRoomDelegate.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;

constexpr double kWait = 20.0;
constexpr const char* kRoom = "room1";

// Holds the handshake of the next join once armed (a full reconnect's rejoin), until released; and
// swallows the add-track requests of the sessions it is told to.
class RejoinHooks final : public devserver::ServerHooks {
public:
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest&) override {
        devserver::UpgradeDecision decision;
        if (!holdNext_.exchange(false)) return decision;
        decision.holdHandshake = [this](std::function<void()> proceed) {
            std::lock_guard lock(mutex_);
            proceed_ = std::move(proceed);
            held_.notify_all();
        };
        return decision;
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& request) override {
        if (request.message_case() != SignalRequest::kAddTrack) return false;
        if (swallowAddTracks_.load() <= 0) return false;
        --swallowAddTracks_;
        ++swallowed_;
        return true;
    }

    void holdNextJoin() { holdNext_ = true; }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return held_.wait_for(lock, std::chrono::seconds(20), [&] { return bool(proceed_); });
    }
    void release() {
        std::function<void()> proceed;
        {
            std::lock_guard lock(mutex_);
            proceed = std::exchange(proceed_, nullptr);
        }
        if (proceed) proceed();
    }
    void swallowAddTracks(int count) { swallowAddTracks_ = count; }
    int swallowed() const { return swallowed_.load(); }

private:
    std::atomic<bool> holdNext_{false};
    std::atomic<int> swallowAddTracks_{0};
    std::atomic<int> swallowed_{0};
    std::mutex mutex_;
    std::condition_variable held_;
    std::function<void()> proceed_;
};

struct TrackView {
    bool present = false;
    bool muted = false;
};

class RepublishE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }

    void connectBoth() {
        alice.room->connect(url(), token("alice")).wait(kWait);
        bob.room->connect(url(), token("bob")).wait(kWait);
    }

    std::shared_ptr<devserver::SignalSession> liveSession(const std::string& sid) {
        for (const auto& session : server->sessions()) {
            if (!session->hasEnded() && session->info().participantSid == sid) return session;
        }
        return nullptr;
    }

    // The server asks alice to join again and the rejoin is held: returns once she has begun it.
    ::testing::AssertionResult beginHeldRejoin() {
        auto local = alice.room->localParticipant();
        auto session = local ? liveSession(local->sid()) : nullptr;
        if (!session) return ::testing::AssertionFailure() << "alice has no live session";
        hooks->holdNextJoin();
        session->sendLeave(true);
        if (!waitUntil([&] {
                return RoomInternals::engine(*alice.room)->state().get(&Engine::State::nextPreferredReconnectMode).has_value();
            })) {
            return ::testing::AssertionFailure() << "the room did not take the leave";
        }
        session->close(1000, "leave");
        if (!hooks->waitUntilHeld()) return ::testing::AssertionFailure() << "no rejoin came";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult releaseRejoin() {
        hooks->release();
        return waitUntil("alice connected again", [&] {
            auto local = alice.room->localParticipant();
            return alice.room->connectionState().isConnected() && local && liveSession(local->sid());
        });
    }

    // What the server lists of alice's track of `source`.
    TrackView atServer(Track::Source source) {
        auto local = alice.room->localParticipant();
        if (!local) return {};
        auto info = server->rooms().participant(kRoom, local->sid());
        if (!info) return {};
        for (const auto& track : info->tracks()) {
            if (static_cast<int>(track.source()) == static_cast<int>(source)) return {true, track.muted()};
        }
        return {};
    }
    // What bob has of alice's track of `source`.
    TrackView atBob(Track::Source source) {
        for (const auto& [sid, participant] : bob.room->remoteParticipants()) {
            if (participant->identity() != "alice") continue;
            if (auto publication = participant->getTrackPublication(source)) return {true, publication->muted()};
        }
        return {};
    }
    // What alice publishes of `source`.
    TrackView atAlice(Track::Source source) {
        auto local = alice.room->localParticipant();
        auto publication = local ? local->getTrackPublication(source) : nullptr;
        if (!publication) return {};
        return {true, publication->muted()};
    }

    // Alice's track of `source` ends as `expected` at alice, at the server and at bob.
    ::testing::AssertionResult endsAs(Track::Source source, TrackView expected) {
        auto same = [](TrackView a, TrackView b) { return a.present == b.present && (!a.present || a.muted == b.muted); };
        auto text = [](TrackView v) { return !v.present ? std::string("absent") : v.muted ? "muted" : "unmuted"; };
        bool settled = waitUntil([&] {
            return same(atAlice(source), expected) && same(atServer(source), expected) && same(atBob(source), expected);
        });
        if (!settled) {
            return ::testing::AssertionFailure()
                   << "wanted " << text(expected) << "; alice: " << text(atAlice(source))
                   << ", server: " << text(atServer(source)) << ", bob: " << text(atBob(source));
        }
        // And it holds: nothing late undoes it. A view that moves once more (a late update of the
        // other side) must come back to it; one that stays away has been undone.
        bool changed = waitUntil([&] {
            return !same(atAlice(source), expected) || !same(atServer(source), expected) || !same(atBob(source), expected);
        }, 1.0);
        if (changed && !waitUntil([&] {
                return same(atAlice(source), expected) && same(atServer(source), expected) && same(atBob(source), expected);
            })) {
            return ::testing::AssertionFailure()
                   << "it changed again after settling: alice: " << text(atAlice(source))
                   << ", server: " << text(atServer(source)) << ", bob: " << text(atBob(source));
        }
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<LocalTrackPublication> publishMicrophone(bool muted) {
        auto publication = alice.room->localParticipant()->setMicrophone(true).wait(kWait);
        if (publication && muted) publication->mute().wait(kWait);
        return publication;
    }

    std::shared_ptr<RejoinHooks> hooks = std::make_shared<RejoinHooks>();
    testing::RoomMember alice, bob;
};

// --- What the user does while the room reconnects ----------------------------------------------

struct MeanwhileCase {
    const char* name;
    bool mutedBefore;
    // Acts on the publication (of the local participant of before the reconnect) and the old
    // local participant, while the rejoin is held.
    std::function<void(const std::shared_ptr<LocalTrackPublication>&, const std::shared_ptr<LocalParticipant>&)> act;
    TrackView expected;
};

class RepublishMeanwhileE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<MeanwhileCase> {};

TEST_P(RepublishMeanwhileE2ETest, WhatTheUserDidWhileTheRoomReconnectedHolds) {
    connectBoth();
    auto publication = publishMicrophone(GetParam().mutedBefore);
    ASSERT_TRUE(publication);
    ASSERT_TRUE(endsAs(Track::Source::microphone, {true, GetParam().mutedBefore}));
    auto oldLocal = alice.room->localParticipant();

    ASSERT_TRUE(beginHeldRejoin());
    GetParam().act(publication, oldLocal);
    ASSERT_TRUE(releaseRejoin());

    EXPECT_TRUE(endsAs(Track::Source::microphone, GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepublishMeanwhileE2ETest,
    ::testing::Values(
        MeanwhileCase{"Unpublish", false,
                      [](const auto& publication, const auto& local) {
                          EXPECT_NO_THROW(local->unpublish(publication, true).wait(kWait));
                      },
                      {false, false}},
        MeanwhileCase{"Unmute", true,
                      [](const auto& publication, const auto&) { EXPECT_NO_THROW(publication->unmute().wait(kWait)); },
                      {true, false}},
        MeanwhileCase{"Mute", false,
                      [](const auto& publication, const auto&) { EXPECT_NO_THROW(publication->mute().wait(kWait)); },
                      {true, true}},
        MeanwhileCase{"MuteThenUnmute", false,
                      [](const auto& publication, const auto&) {
                          publication->mute();
                          EXPECT_NO_THROW(publication->unmute().wait(kWait));
                      },
                      {true, false}},
        // A switch through the participant finds no publication of the source: it reaches the
        // track the room is to publish again.
        MeanwhileCase{"SwitchOff", false,
                      [](const auto&, const auto& local) { EXPECT_NO_THROW(local->setMicrophone(false).wait(kWait)); },
                      {true, true}},
        MeanwhileCase{"SwitchOn", true,
                      [](const auto&, const auto& local) { EXPECT_NO_THROW(local->setMicrophone(true).wait(kWait)); },
                      {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Publishes that a full reconnect cuts off ----------------------------------------------------

// A publish on its way when the reconnect begins (the server has not answered its add-track yet) is
// published once the room has joined anew; its frames reach bob.
TEST_F(RepublishE2ETest, APublishOnItsWayWhenTheReconnectBeginsIsPublishedAfterIt) {
    connectBoth();
    auto local = alice.room->localParticipant();
    hooks->swallowAddTracks(1);
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = LocalVideoTrack::createCameraTrack(std::nullopt, options);
    auto publish = local->publishVideoTrack(camera);
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }));
    ASSERT_TRUE(beginHeldRejoin());
    ASSERT_TRUE(releaseRejoin());
    EXPECT_THROW(publish.wait(kWait), std::exception);  // cut off by the reconnect's clean-up

    EXPECT_TRUE(endsAs(Track::Source::camera, {true, false}));
    auto published = alice.room->localParticipant()->getTrackPublication(Track::Source::camera);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->track(), std::static_pointer_cast<Track>(camera));
}

// --- A publish that joins another -----------------------------------------------------------------

// A second publish of a track whose first publish is on its way joins it; when the first fails (the
// server never answered its add-track), the second is made anew and ends published.
TEST_F(RepublishE2ETest, APublishThatJoinedOneThatFailsIsMadeAnew) {
    connectBoth();
    auto local = alice.room->localParticipant();
    hooks->swallowAddTracks(1);
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = LocalVideoTrack::createCameraTrack(std::nullopt, options);
    auto first = local->publishVideoTrack(camera);
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }));
    auto second = local->publishVideoTrack(camera);
    EXPECT_THROW(first.wait(kWait), std::exception);  // the add-track's answer never came
    std::shared_ptr<LocalTrackPublication> publication;
    EXPECT_NO_THROW(publication = second.wait(kWait));
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->track(), std::static_pointer_cast<Track>(camera));
    EXPECT_TRUE(endsAs(Track::Source::camera, {true, false}));
    EXPECT_EQ(camera->trackState(), Track::TrackState::started);
}

// --- A publish on its way when the connection is lost ---------------------------------------------

struct ConnectionLoss {
    const char* name;
    std::function<void(devserver::SignalSession&)> lose;
};

void PrintTo(const ConnectionLoss& loss, std::ostream* os) { *os << loss.name; }

class PublishAcrossResumeE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<ConnectionLoss> {};

// The server has not answered the camera's add-track when alice's connection is lost: the room
// resumes (the same participant), asks again for the add-track the lost socket left unanswered, and
// the publish ends published, once, at alice, at the server and at bob.
TEST_P(PublishAcrossResumeE2ETest, APublishOnItsWayIsPublishedAfterTheResume) {
    connectBoth();
    auto local = alice.room->localParticipant();
    const std::string sid = local->sid();
    auto session = liveSession(sid);
    ASSERT_TRUE(session);
    hooks->swallowAddTracks(1);
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = LocalVideoTrack::createCameraTrack(std::nullopt, options);
    auto publish = local->publishVideoTrack(camera);
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }));
    GetParam().lose(*session);

    std::shared_ptr<LocalTrackPublication> publication;
    EXPECT_NO_THROW(publication = publish.wait(kWait));
    ASSERT_TRUE(publication);
    EXPECT_EQ(alice.room->localParticipant()->sid(), sid) << "the room joined anew instead of resuming";
    EXPECT_TRUE(endsAs(Track::Source::camera, {true, false}));
    auto info = server->rooms().participant(kRoom, sid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tracks_size(), 1) << "the server filed the camera more than once";
}

INSTANTIATE_TEST_SUITE_P(
    Losses, PublishAcrossResumeE2ETest,
    ::testing::Values(ConnectionLoss{"Dropped", [](devserver::SignalSession& s) { s.drop(); }},
                      ConnectionLoss{"OversizeFrame",
                                     [](devserver::SignalSession& s) {
                                         s.sendRawFrame(std::string(WebSocket::maxMessageBytes + 1, '\x01'), false);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A second full reconnect as soon as the first is connected, while its republish waits for the
// server's answer: the republish carries over, and everything is published after the second.
TEST_F(RepublishE2ETest, ASecondFullReconnectRightAfterTheFirstCarriesTheRepublishOver) {
    connectBoth();
    auto microphone = publishMicrophone(false);
    ASSERT_TRUE(microphone);
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = alice.room->localParticipant()->publishVideoTrack(
        LocalVideoTrack::createCameraTrack(std::nullopt, options)).wait(kWait);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(endsAs(Track::Source::camera, {true, false}));

    ASSERT_TRUE(beginHeldRejoin());
    hooks->swallowAddTracks(2);  // the republish of both tracks waits for the server
    ASSERT_TRUE(releaseRejoin());
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 2; }));
    ASSERT_TRUE(beginHeldRejoin());
    ASSERT_TRUE(releaseRejoin());

    EXPECT_TRUE(endsAs(Track::Source::microphone, {true, false}));
    EXPECT_TRUE(endsAs(Track::Source::camera, {true, false}));
    EXPECT_EQ(alice.room->localParticipant()->tracks().size(), 2u);
}

// --- The background ------------------------------------------------------------------------------

// The camera was suspended by the background when the reconnect began: it is published again
// muted and still suspended, so the return to the foreground unmutes it (at the server and bob too).
// And a return to the foreground while the room reconnects resumes it the same.
struct BackgroundCase {
    const char* name;
    bool foregroundWhileReconnecting;
};

class RepublishBackgroundE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<BackgroundCase> {};

TEST_P(RepublishBackgroundE2ETest, ASuspendedCameraStaysSuspendedAndResumesInTheForeground) {
    connectBoth();
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = alice.room->localParticipant()->publishVideoTrack(
        LocalVideoTrack::createCameraTrack(std::nullopt, options)).wait(kWait);
    ASSERT_TRUE(camera);
    auto& app = platform::uikit::UIApplication::shared();
    app.didEnterBackground();
    ASSERT_TRUE(waitUntil([&] { return camera->suspended(); }));
    ASSERT_TRUE(endsAs(Track::Source::camera, {true, true}));

    ASSERT_TRUE(beginHeldRejoin());
    if (GetParam().foregroundWhileReconnecting) app.willEnterForeground();
    ASSERT_TRUE(releaseRejoin());
    if (!GetParam().foregroundWhileReconnecting) {
        ASSERT_TRUE(endsAs(Track::Source::camera, {true, true}));
        auto again = alice.room->localParticipant()->getTrackPublication(Track::Source::camera);
        ASSERT_TRUE(again);
        EXPECT_TRUE(std::dynamic_pointer_cast<LocalTrackPublication>(again)->suspended());
        app.willEnterForeground();
    }
    EXPECT_TRUE(endsAs(Track::Source::camera, {true, false}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RepublishBackgroundE2ETest,
                         ::testing::Values(BackgroundCase{"ForegroundAfter", false},
                                           BackgroundCase{"ForegroundWhileReconnecting", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::sdk
