// What a signalling socket loses as it goes, and how the resume that follows makes up for it.
//
// A subscriber negotiation of bob's is cut: the server's offer of alice's new camera is lost with
// his socket, or his answer to it is. Bob resumes (same sid, no full rejoin), and the server settles
// that offer from bob's sync state (taking the lost offer back, or taking the lost answer from it)
// before it restarts ICE: alice's camera reaches bob with frames. Were the offer left waiting for its
// answer, no later offer could go, and bob would never get the camera.
//
// A mute of alice's is written to her socket as the socket goes, and the server never reads it:
// once she has resumed, the server and bob have her camera muted. And the update that tells bob of
// her mute is written to his socket as his goes: once he has resumed, he has her camera muted too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/RoomMember.h"
#include "support/VideoViewer.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;

constexpr double kWait = 20.0;

enum class Lost { offer, answer, mute };

// Once armed, drops bob's socket as the server is about to send him its next subscriber offer (the
// offer goes nowhere), or as his next answer arrives (the answer is not taken); or alice's as her
// next mute arrives (not taken either).
class LoseWithTheSocket final : public devserver::ServerHooks {
public:
    explicit LoseWithTheSocket(Lost what) : what(what) {}
    void onPhase(const std::shared_ptr<devserver::SignalSession>& session, devserver::SessionPhase phase) override {
        if (what != Lost::offer || phase != devserver::SessionPhase::beforeSubscriberOffer) return;
        if (session->info().identity != "bob" || !armed.exchange(false)) return;
        session->drop();
        done = true;
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        const bool lost = (what == Lost::answer && request.has_answer() && session->info().identity == "bob") ||
                          (what == Lost::mute && request.has_mute() && session->info().identity == "alice");
        if (!lost) return false;
        if (!armed.exchange(false)) return false;
        session->drop();
        done = true;
        return true;
    }
    const Lost what;
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
};

class LostNegotiationE2ETest : public ::pelorix::testing::DevServerTest, public ::testing::WithParamInterface<Lost> {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    std::shared_ptr<LoseWithTheSocket> hooks = std::make_shared<LoseWithTheSocket>(GetParam());
};

class LostMuteE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    std::shared_ptr<LoseWithTheSocket> hooks = std::make_shared<LoseWithTheSocket>(Lost::mute);
};

TEST_P(LostNegotiationE2ETest, TheCameraReachesBobAfterHisResume) {
    testing::RoomMember alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    const auto bobSid = bob.room->localParticipant()->sid();
    hooks->armed = true;
    ASSERT_TRUE(alice.room->localParticipant()->setCamera(true).wait(kWait));
    ASSERT_TRUE(waitUntil([&] { return hooks->done.load(); }, kWait)) << "bob's negotiation was not cut";

    // Bob resumes: the same participant, no full rejoin.
    auto resumed = [&] {
        int sessions = 0;
        bool live = false;
        for (const auto& session : server->sessions()) {
            if (session->info().participantSid != bobSid) continue;
            ++sessions;
            live = !session->hasEnded();
        }
        return sessions >= 2 && live && bob.room->connectionState().isConnected();
    };
    ASSERT_TRUE(waitUntil(resumed, kWait));
    EXPECT_EQ(bob.room->localParticipant()->sid(), bobSid);
    EXPECT_EQ(RoomInternals::engine(*bob.room)->state().get(&Engine::State::reconnectMode), ReconnectMode::quick);

    testing::VideoViewer view{bob.room, "alice"};
    EXPECT_TRUE(waitUntil([&] { return view.frames().second >= 5 && !view.muted(); }, kWait))
        << "bob's view of alice's camera: " << view.describe() << "; the server forwards him "
        << forwardedTo(bobSid);
}

// Drops bob's socket (set by the test) as alice's mute arrives, before the server handles it: the
// update of her mute is written to bob's socket after its drop.
class DropBobAsAliceMutes final : public devserver::ServerHooks {
public:
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        if (!request.has_mute() || session->info().identity != "alice") return false;
        std::shared_ptr<devserver::SignalSession> target;
        {
            std::lock_guard lock(mutex);
            target = std::exchange(bob, nullptr);
        }
        if (target) target->drop();
        return false;
    }
    std::mutex mutex;
    std::shared_ptr<devserver::SignalSession> bob;
};

class LostUpdateE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    std::shared_ptr<DropBobAsAliceMutes> hooks = std::make_shared<DropBobAsAliceMutes>();
};

TEST_F(LostUpdateE2ETest, AnUpdateLostWithTheViewersSocketReachesHimAfterHisResume) {
    testing::RoomMember alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local->setCamera(true).wait(kWait));
    testing::VideoViewer view{bob.room, "alice"};
    ASSERT_TRUE(waitUntil([&] { return view.frames().second >= 1; }, kWait));
    const auto bobSid = bob.room->localParticipant()->sid();
    for (const auto& session : server->sessions()) {
        if (!session->hasEnded() && session->info().participantSid == bobSid) {
            std::lock_guard lock(hooks->mutex);
            hooks->bob = session;
        }
    }
    ASSERT_NO_THROW(local->setCamera(false).wait(kWait));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(hooks->mutex);
        return hooks->bob == nullptr;
    }, kWait));
    EXPECT_TRUE(waitUntil([&] { return bob.room->connectionState().isConnected() && view.muted(); }, kWait))
        << "bob has alice's camera " << (view.publication() ? view.muted() ? "muted" : "on" : "not at all");
    EXPECT_EQ(bob.room->localParticipant()->sid(), bobSid) << "resumed, not rejoined";
}

TEST_F(LostMuteE2ETest, AMuteLostWithTheSocketHoldsAfterTheResume) {
    testing::RoomMember alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    auto local = alice.room->localParticipant();
    const auto aliceSid = local->sid();
    ASSERT_TRUE(local->setCamera(true).wait(kWait));
    testing::VideoViewer view{bob.room, "alice"};
    ASSERT_TRUE(waitUntil([&] { return view.frames().second >= 1; }, kWait));
    hooks->armed = true;
    ASSERT_NO_THROW(local->setCamera(false).wait(kWait));
    ASSERT_TRUE(waitUntil([&] { return hooks->done.load(); }, kWait)) << "alice's mute was not lost";

    auto serverHasItMuted = [&] {
        auto info = server->rooms().participant("room1", aliceSid);
        if (!info) return false;
        for (const auto& track : info->tracks()) {
            if (track.source() == pelorix::CAMERA) return track.muted();
        }
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return serverHasItMuted() && view.muted(); }, kWait))
        << "the server has it muted: " << serverHasItMuted() << ", bob: " << view.muted();
    EXPECT_EQ(alice.room->localParticipant()->sid(), aliceSid) << "resumed, not rejoined";
    EXPECT_TRUE(alice.room->localParticipant()->getTrackPublication(Track::Source::camera)->muted());
}

INSTANTIATE_TEST_SUITE_P(Cases, LostNegotiationE2ETest, ::testing::Values(Lost::offer, Lost::answer),
                         [](const auto& info) { return std::string(info.param == Lost::offer ? "OfferLost" : "AnswerLost"); });

}  // namespace
}  // namespace pelorix::sdk
