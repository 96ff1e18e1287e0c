// A subscriber negotiation of bob's is cut by the loss of his signalling socket: the server's offer
// of alice's new camera is lost with the socket, or bob's answer to it is. Bob resumes (same sid, no
// full rejoin), and the server settles that offer from bob's sync state (taking the lost offer back,
// or taking the lost answer from it) before it restarts ICE: alice's camera reaches bob with frames.
// Were the offer left waiting for its answer, no later offer could go, and bob would never get the
// camera.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "devserver/DevServer.h"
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

enum class Lost { offer, answer };

// Once armed, drops bob's socket as the server is about to send him its next subscriber offer (the
// offer goes nowhere), or as his next answer arrives (the answer is not taken).
class LoseBobsNegotiation final : public devserver::ServerHooks {
public:
    explicit LoseBobsNegotiation(Lost what) : what(what) {}
    void onPhase(const std::shared_ptr<devserver::SignalSession>& session, devserver::SessionPhase phase) override {
        if (what != Lost::offer || phase != devserver::SessionPhase::beforeSubscriberOffer) return;
        if (session->info().identity != "bob" || !armed.exchange(false)) return;
        session->drop();
        done = true;
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        if (what != Lost::answer || !request.has_answer() || session->info().identity != "bob") return false;
        if (!armed.exchange(false)) return false;
        session->drop();
        done = true;
        return true;
    }
    const Lost what;
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
};

class ResumeOverSubscriberOfferE2ETest : public ::pelorix::testing::DevServerTest,
                                          public ::testing::WithParamInterface<Lost> {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    std::shared_ptr<LoseBobsNegotiation> hooks = std::make_shared<LoseBobsNegotiation>(GetParam());
};

TEST_P(ResumeOverSubscriberOfferE2ETest, TheCameraReachesBobAfterHisResume) {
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

INSTANTIATE_TEST_SUITE_P(Cases, ResumeOverSubscriberOfferE2ETest, ::testing::Values(Lost::offer, Lost::answer),
                         [](const auto& info) { return std::string(info.param == Lost::offer ? "OfferLost" : "AnswerLost"); });

}  // namespace
}  // namespace pelorix::sdk
