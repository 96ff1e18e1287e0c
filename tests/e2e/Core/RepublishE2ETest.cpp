// What a room publishes once a full reconnect ends: exactly what its user asked for by then, in the
// state last asked. The server holds the rejoin's handshake while the user acts (unpublishes,
// mutes, unmutes, switches a source, leaves or enters the background), or withholds a track's
// add-track answer to keep its publish on its way; each case then judges the end state at the
// publisher, at the server and at the other participant.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <iostream>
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
#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIApplication.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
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
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& request) override {
        devserver::UpgradeDecision decision;
        const bool resume = std::find(request.query.begin(), request.query.end(),
                                      std::pair<std::string, std::string>("reconnect", "1")) != request.query.end();
        if (resume && refuseResumesAtOnce_.load()) {
            // A server that refuses each resume at once: the room waits between its attempts.
            ++resumesRefused_;
            decision.refuseStatus = 503;
            return decision;
        }
        if (resume && refuseResumes_.load()) {
            // A server that is unreachable for a while: each resume fails, after a wait.
            decision.delaySeconds = 2.5;
            decision.refuseStatus = 503;
            return decision;
        }
        if (!holdNext_.exchange(false)) return decision;
        decision.holdHandshake = [this](std::function<void()> proceed) {
            std::lock_guard lock(mutex_);
            proceed_ = std::move(proceed);
            held_.notify_all();
        };
        return decision;
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        if (request.message_case() != SignalRequest::kAddTrack) return false;
        if (holdAddTracks_.load() > 0) {
            --holdAddTracks_;
            std::lock_guard lock(mutex_);
            heldAddTracks_.emplace_back(session, request);
            return true;
        }
        if (swallowAddTracks_.load() <= 0) return false;
        --swallowAddTracks_;
        ++swallowed_;
        return true;
    }

    void holdNextJoin() { holdNext_ = true; }
    void refuseResumes(bool refuse) { refuseResumes_ = refuse; }
    void refuseResumesAtOnce(bool refuse) { refuseResumesAtOnce_ = refuse; }
    int resumesRefused() const { return resumesRefused_.load(); }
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
    // The next `count` add-tracks are answered only by answerHeld(): a server slow to answer.
    void holdAddTracks(int count) { holdAddTracks_ = count; }
    size_t heldAddTracks() {
        std::lock_guard lock(mutex_);
        return heldAddTracks_.size();
    }
    void answerHeld() {
        std::vector<std::pair<std::shared_ptr<devserver::SignalSession>, SignalRequest>> held;
        {
            std::lock_guard lock(mutex_);
            held = std::exchange(heldAddTracks_, {});
        }
        for (const auto& [session, request] : held) session->answerTaken(request);
    }

private:
    std::atomic<int> holdAddTracks_{0};
    std::atomic<bool> refuseResumes_{false};
    std::atomic<bool> refuseResumesAtOnce_{false};
    std::atomic<int> resumesRefused_{0};
    std::vector<std::pair<std::shared_ptr<devserver::SignalSession>, SignalRequest>> heldAddTracks_;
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

    testing::LogCapture logs(LogLevel::debug);
    ASSERT_TRUE(beginHeldRejoin());
    GetParam().act(publication, oldLocal);
    ASSERT_TRUE(releaseRejoin());

    EXPECT_TRUE(endsAs(Track::Source::microphone, GetParam().expected));
    // What could not be sent while the rejoin was held is expected, not an error.
    for (const auto& record : logs.records()) {
        if (record.level < LogLevel::error) continue;
        EXPECT_EQ(record.message.find("not connected"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("Not connected"), std::string::npos) << record.message;
    }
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

// A publish or a camera switch-on on its way when the reconnect begins (the server has not answered
// its add-track yet) is published once the room has joined anew, and its promise says so: it
// resolves with the publication the new local participant holds. A switch-off made at once on the
// participant the reconnect replaces wins: both switches resolve and the camera ends muted.
struct CutOffCase {
    const char* name;
    bool switchOn;          // setCamera(true) instead of a publish of a camera track
    bool switchOffMeanwhile;  // setCamera(false) on the old participant while the rejoin is held
    TrackView expected;
};

void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class RepublishCutOffE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(RepublishCutOffE2ETest, APublishOnItsWayWhenTheReconnectBeginsIsPublishedAfterItAndSaysSo) {
    connectBoth();
    auto local = alice.room->localParticipant();
    hooks->swallowAddTracks(1);
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = LocalVideoTrack::createCameraTrack(std::nullopt, options);
    auto publish = GetParam().switchOn ? local->setCamera(true) : local->publishVideoTrack(camera);
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }));
    ASSERT_TRUE(beginHeldRejoin());
    Promise<std::shared_ptr<LocalTrackPublication>> switchOff = Promise<std::shared_ptr<LocalTrackPublication>>::fulfilled(nullptr);
    if (GetParam().switchOffMeanwhile) switchOff = local->setCamera(false);
    ASSERT_TRUE(releaseRejoin());

    std::shared_ptr<LocalTrackPublication> publication;
    EXPECT_NO_THROW(publication = publish.wait(kWait));
    EXPECT_NO_THROW(switchOff.wait(kWait));
    EXPECT_TRUE(endsAs(Track::Source::camera, GetParam().expected));
    auto published = alice.room->localParticipant()->getTrackPublication(Track::Source::camera);
    ASSERT_TRUE(published);
    ASSERT_TRUE(publication);
    EXPECT_EQ(published, std::static_pointer_cast<TrackPublication>(publication));
    if (!GetParam().switchOn) {
        EXPECT_EQ(published->track(), std::static_pointer_cast<Track>(camera));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RepublishCutOffE2ETest,
                         ::testing::Values(CutOffCase{"Publish", false, false, {true, false}},
                                           CutOffCase{"SwitchOn", true, false, {true, false}},
                                           CutOffCase{"SwitchOnThenOff", true, true, {true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Handles from before a full reconnect -----------------------------------------------------------

// After the full reconnect has published the microphone again (under a new publication of a new
// local participant), the host acts through the publication and the participant it was handed
// before: the action reaches the track as it is now.
struct AfterCase {
    const char* name;
    bool mutedBefore;
    std::function<Promise<void>(const std::shared_ptr<LocalTrackPublication>& publication,
                                const std::shared_ptr<LocalParticipant>& oldLocal,
                                const std::shared_ptr<LocalParticipant>& newLocal)>
        act;
    TrackView expected;
};

void PrintTo(const AfterCase& c, std::ostream* os) { *os << c.name; }

class RepublishOldHandlesE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<AfterCase> {};

TEST_P(RepublishOldHandlesE2ETest, AHandleFromBeforeTheReconnectActsOnTheTrackAsItIsNow) {
    connectBoth();
    auto publication = publishMicrophone(GetParam().mutedBefore);
    ASSERT_TRUE(publication);
    ASSERT_TRUE(endsAs(Track::Source::microphone, {true, GetParam().mutedBefore}));
    auto oldLocal = alice.room->localParticipant();
    ASSERT_TRUE(beginHeldRejoin());
    ASSERT_TRUE(releaseRejoin());
    ASSERT_TRUE(endsAs(Track::Source::microphone, {true, GetParam().mutedBefore}));
    auto newLocal = alice.room->localParticipant();
    ASSERT_NE(newLocal, oldLocal);

    EXPECT_NO_THROW(GetParam().act(publication, oldLocal, newLocal).wait(kWait));
    EXPECT_TRUE(endsAs(Track::Source::microphone, GetParam().expected));
}

namespace {
template <class T>
Promise<void> done(const Promise<T>& p) {
    return p.then(platform::dispatch::DispatchQueue::main(), [](const T&) {});
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, RepublishOldHandlesE2ETest,
    ::testing::Values(
        AfterCase{"UnpublishOnTheOldParticipant", false,
                  [](const auto& publication, const auto& oldLocal, const auto&) {
                      return oldLocal->unpublish(publication, true);
                  },
                  {false, false}},
        // The publication the republish made (as a publish cut off by the reconnect resolves with),
        // through the participant the publish was made on.
        AfterCase{"UnpublishTheNewPublicationOnTheOldParticipant", false,
                  [](const auto&, const auto& oldLocal, const auto& newLocal) {
                      auto now = std::dynamic_pointer_cast<LocalTrackPublication>(
                          newLocal->getTrackPublication(Track::Source::microphone));
                      return oldLocal->unpublish(now, true);
                  },
                  {false, false}},
        AfterCase{"UnpublishOnTheNewParticipant", false,
                  [](const auto& publication, const auto&, const auto& newLocal) {
                      return newLocal->unpublish(publication, true);
                  },
                  {false, false}},
        AfterCase{"Mute", false, [](const auto& publication, const auto&, const auto&) { return publication->mute(); },
                  {true, true}},
        AfterCase{"Unmute", true,
                  [](const auto& publication, const auto&, const auto&) { return publication->unmute(); },
                  {true, false}},
        AfterCase{"SwitchOffOnTheOldParticipant", false,
                  [](const auto&, const auto& oldLocal, const auto&) { return done(oldLocal->setMicrophone(false)); },
                  {true, true}},
        AfterCase{"SwitchOnOnTheOldParticipant", true,
                  [](const auto&, const auto& oldLocal, const auto&) { return done(oldLocal->setMicrophone(true)); },
                  {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A publish on the local participant a full reconnect replaces, made while the rejoin is held or
// once it is over, is made on the new one: it resolves with the publication the room holds then.
class RepublishOldParticipantPublishE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepublishOldParticipantPublishE2ETest, APublishOnTheReplacedParticipantIsCarriedIntoTheNewOne) {
    const bool whileHeld = GetParam();
    connectBoth();
    auto oldLocal = alice.room->localParticipant();
    auto options = CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15);
    auto camera = LocalVideoTrack::createCameraTrack(std::nullopt, options);
    ASSERT_TRUE(beginHeldRejoin());
    Promise<std::shared_ptr<LocalTrackPublication>> publish;
    if (whileHeld) publish = oldLocal->publishVideoTrack(camera);
    ASSERT_TRUE(releaseRejoin());
    if (!whileHeld) publish = oldLocal->publishVideoTrack(camera);

    std::shared_ptr<LocalTrackPublication> publication;
    EXPECT_NO_THROW(publication = publish.wait(kWait));
    ASSERT_TRUE(publication);
    EXPECT_TRUE(endsAs(Track::Source::camera, {true, false}));
    auto newLocal = alice.room->localParticipant();
    ASSERT_NE(newLocal, oldLocal);
    EXPECT_EQ(newLocal->getTrackPublication(publication->sid()), publication);
    EXPECT_EQ(publication->track(), std::static_pointer_cast<Track>(camera));
}

INSTANTIATE_TEST_SUITE_P(Cases, RepublishOldParticipantPublishE2ETest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "WhileTheRejoinIsHeld" : "AfterIt"); });

// While the republish waits for the server's answer, the host unpublishes the track (through the
// publication it was handed before) and publishes it again (on the new participant or the old
// one): the new publish resolves, and the track stays published.
class RepublishUnpublishThenPublishE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepublishUnpublishThenPublishE2ETest, APublishAgainWhileTheRepublishWaitsKeepsTheTrack) {
    const bool onOld = GetParam();
    connectBoth();
    auto publication = publishMicrophone(false);
    ASSERT_TRUE(publication);
    auto microphone = std::dynamic_pointer_cast<LocalAudioTrack>(publication->track());
    ASSERT_TRUE(microphone);
    auto oldLocal = alice.room->localParticipant();
    ASSERT_TRUE(beginHeldRejoin());
    hooks->holdAddTracks(1);
    ASSERT_TRUE(releaseRejoin());
    ASSERT_TRUE(waitUntil([&] { return hooks->heldAddTracks() == 1; }));
    auto newLocal = alice.room->localParticipant();

    EXPECT_NO_THROW((onOld ? oldLocal : newLocal)->unpublish(publication, true).wait(kWait));
    auto again = (onOld ? oldLocal : newLocal)->publishAudioTrack(microphone);
    hooks->answerHeld();
    std::shared_ptr<LocalTrackPublication> published;
    EXPECT_NO_THROW(published = again.wait(kWait));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->track(), std::static_pointer_cast<Track>(microphone));
    EXPECT_TRUE(endsAs(Track::Source::microphone, {true, false}));
    EXPECT_EQ(newLocal->getTrackPublication(published->sid()), published);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepublishUnpublishThenPublishE2ETest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "OnTheOldParticipant" : "OnTheNewOne"); });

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

// Alice publishes while her room waits between two resume attempts (the server refused the first
// at once, so there is no signalling to send the add-track on): the publish waits for the resume
// that follows and ends published, on the same participant, at alice, at the server and at bob.
TEST_F(RepublishE2ETest, APublishBetweenResumeAttemptsIsPublishedAfterTheResume) {
    connectBoth();
    auto local = alice.room->localParticipant();
    const std::string sid = local->sid();
    auto session = liveSession(sid);
    ASSERT_TRUE(session);
    auto signalling = RoomInternals::engine(*alice.room)->signalClient();
    testing::LogCapture logs(LogLevel::debug);
    hooks->refuseResumesAtOnce(true);
    session->drop();
    ASSERT_TRUE(waitUntil([&] { return hooks->resumesRefused() >= 1; }));
    ASSERT_TRUE(waitUntil([&] { return signalling->connectionState().isDisconnected(); }));
    auto publish = local->publishAudioTrack(LocalAudioTrack::createTrack("microphone"));
    // The next attempt is refused too, so the add-track was tried while the signalling was down.
    ASSERT_TRUE(waitUntil([&] { return hooks->resumesRefused() >= 2; }));
    hooks->refuseResumesAtOnce(false);

    std::shared_ptr<LocalTrackPublication> publication;
    EXPECT_NO_THROW(publication = publish.wait(kWait));
    EXPECT_TRUE(publication);
    EXPECT_EQ(alice.room->localParticipant()->sid(), sid) << "the room joined anew instead of resuming";
    EXPECT_TRUE(endsAs(Track::Source::microphone, {true, false}));
    // What could not go out while the signalling was down is expected, not an error.
    for (const auto& record : logs.records()) {
        if (record.level < LogLevel::error) continue;
        EXPECT_EQ(record.message.find("ot connected"), std::string::npos) << record.message;
    }
}

// A publish waits for its add-track answer when alice's connection is lost for longer than that
// wait: every resume fails, and the full rejoin that ends the outage is held until the wait has run
// out. The publish the host never withdrew resolves once the room is connected again, with the
// publication the new local participant holds, and the track is published everywhere.
class PublishThroughLongOutageE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<Track::Source> {};

TEST_P(PublishThroughLongOutageE2ETest, APublishWaitingThroughALongOutageIsPublishedOnceConnected) {
    const auto source = GetParam();
    testing::LogCapture logs(LogLevel::debug);
    connectBoth();
    auto local = alice.room->localParticipant();
    auto session = liveSession(local->sid());
    ASSERT_TRUE(session);
    hooks->swallowAddTracks(1);
    std::shared_ptr<LocalTrack> track;
    Promise<std::shared_ptr<LocalTrackPublication>> publish;
    if (source == Track::Source::camera) {
        auto camera = LocalVideoTrack::createCameraTrack(
            std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h180_169, 15));
        track = camera;
        publish = local->publishVideoTrack(camera);
    } else {
        auto microphone = LocalAudioTrack::createTrack("microphone");
        track = microphone;
        publish = local->publishAudioTrack(microphone);
    }
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }));
    hooks->refuseResumes(true);
    hooks->holdNextJoin();
    session->drop();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("server didn't respond to addTrack request"); }, 40.0))
        << "the add-track wait did not run out during the outage";
    ASSERT_TRUE(hooks->waitUntilHeld()) << "no full rejoin came";
    hooks->refuseResumes(false);
    ASSERT_TRUE(releaseRejoin());

    std::shared_ptr<LocalTrackPublication> publication;
    EXPECT_NO_THROW(publication = publish.wait(kWait));
    EXPECT_TRUE(endsAs(source, {true, false}));
    if (publication) {
        EXPECT_EQ(alice.room->localParticipant()->getTrackPublication(publication->sid()), publication);
        EXPECT_EQ(publication->track(), std::dynamic_pointer_cast<Track>(track));
    }
    if (HasFailure()) {
        for (const auto& line : logs.messages()) {
            if (line.find("[publish]") != std::string::npos || line.find("[reconnect]") != std::string::npos ||
                line.find("cleanUp") != std::string::npos) {
                std::cout << line << "\n";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PublishThroughLongOutageE2ETest,
                         ::testing::Values(Track::Source::camera, Track::Source::microphone),
                         [](const auto& info) {
                             return std::string(info.param == Track::Source::camera ? "Camera" : "Microphone");
                         });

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

// The host unpublishes the track (through the publication it was handed before, on the old local
// participant or the new one) while its republish waits for the server's answer, and a second full
// reconnect follows: the unpublish resolved, so the track stays off after the second too.
class RepublishUnpublishThenRejoinE2ETest : public RepublishE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepublishUnpublishThenRejoinE2ETest, AnUnpublishWhileTheRepublishWaitsHoldsThroughTheNextFullReconnect) {
    const bool onOld = GetParam();
    connectBoth();
    auto publication = publishMicrophone(false);
    ASSERT_TRUE(publication);
    auto oldLocal = alice.room->localParticipant();
    ASSERT_TRUE(beginHeldRejoin());
    hooks->swallowAddTracks(1);
    ASSERT_TRUE(releaseRejoin());
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }));
    auto newLocal = alice.room->localParticipant();

    EXPECT_NO_THROW((onOld ? oldLocal : newLocal)->unpublish(publication, true).wait(kWait));
    ASSERT_TRUE(beginHeldRejoin());
    ASSERT_TRUE(releaseRejoin());

    EXPECT_TRUE(endsAs(Track::Source::microphone, {false, false}));
    EXPECT_TRUE(alice.room->localParticipant()->tracks().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RepublishUnpublishThenRejoinE2ETest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "OnTheOldParticipant" : "OnTheNewOne"); });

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
