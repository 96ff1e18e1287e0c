// Every participant a room heard joining it hears leaving too, at the latest at its own
// disconnect, through a run of full rejoins, resumes, a reconnect under a new sid, and a second
// session of one identity that replaces the first and then resumes. A host keeps its list of the
// others from the join and leave events alone; after everyone's disconnect each list is empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "devserver/DevServer.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "heard";

// The list of the others a host keeps from the join and leave events (those already there when it
// connected are not announced, and their leaves find nothing to take off): sid to identity.
class HostList final : public RoomDelegate {
public:
    void roomParticipantDidJoin(Room&, const std::shared_ptr<RemoteParticipant>& p) override {
        std::lock_guard lock(mutex_);
        listed_[p->sid()] = p->identity();
    }
    void roomParticipantDidLeave(Room&, const std::shared_ptr<RemoteParticipant>& p) override {
        std::lock_guard lock(mutex_);
        listed_.erase(p->sid());
    }
    std::map<std::string, std::string> listed() const {
        std::lock_guard lock(mutex_);
        return listed_;
    }
    bool lists(const std::string& sid) const {
        std::lock_guard lock(mutex_);
        return listed_.count(sid) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> listed_;
};

struct Host {
    std::shared_ptr<HostList> list = std::make_shared<HostList>();
    std::shared_ptr<Room> room = Room::make(nullptr, testing::defaultLoopbackConnectOptions());
    Host() { room->add(list); }
    ~Host() {
        try {
            room->disconnect().wait(kWait);
        } catch (...) {
        }
    }
};

// Holds the handshake of the next resume once armed, until released.
class HeldResume final : public devserver::ServerHooks {
public:
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& request) override {
        devserver::UpgradeDecision decision;
        const bool resume = std::find(request.query.begin(), request.query.end(),
                                      std::pair<std::string, std::string>("reconnect", "1")) != request.query.end();
        if (!resume || !armed_.exchange(false)) return decision;
        decision.holdHandshake = [this](std::function<void()> proceed) {
            std::lock_guard lock(mutex_);
            proceed_ = std::move(proceed);
        };
        return decision;
    }
    void arm() { armed_ = true; }
    bool held() {
        std::lock_guard lock(mutex_);
        return bool(proceed_);
    }
    void release() {
        std::function<void()> proceed;
        {
            std::lock_guard lock(mutex_);
            proceed = std::exchange(proceed_, nullptr);
        }
        if (proceed) proceed();
    }

private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::function<void()> proceed_;
};

struct EndCase {
    const char* name;
    bool aliceReturnsDuringTheResume;  // else before the second session's socket drops
    bool secondSessionLeavesFirst;     // else alice leaves first
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class JoinsHeardLeavingE2ETest : public testing::DevServerTest, public ::testing::WithParamInterface<EndCase> {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    std::shared_ptr<HeldResume> hooks = std::make_shared<HeldResume>();

    std::shared_ptr<devserver::SignalSession> liveSession(const Host& host) {
        auto local = host.room->localParticipant();
        if (!local) return nullptr;
        for (const auto& session : server->sessions()) {
            if (!session->hasEnded() && session->info().participantSid == local->sid()) return session;
        }
        return nullptr;
    }

    ::testing::AssertionResult connected(const Host& host, const std::string& what) {
        return waitUntil(what, [&] {
            return host.room->connectionState().isConnected() && liveSession(host) != nullptr;
        }, kWait);
    }

    // The server asks the host's room to join anew: it does, under a new sid.
    ::testing::AssertionResult fullRejoin(const Host& host, const std::string& who) {
        auto session = liveSession(host);
        if (!session) return ::testing::AssertionFailure() << who << " has no live session";
        const std::string sid = host.room->localParticipant()->sid();
        session->sendLeave(true);
        session->close(1000, "leave");
        return waitUntil(who + " joined anew", [&] {
            auto local = host.room->localParticipant();
            return host.room->connectionState().isConnected() && local && local->sid() != sid && liveSession(host);
        }, kWait);
    }

    // The server drops the socket of the host's session: the room resumes it, keeping its sid.
    ::testing::AssertionResult dropAndResume(const Host& host, const std::string& who) {
        auto session = liveSession(host);
        if (!session) return ::testing::AssertionFailure() << who << " has no live session";
        const std::string sid = host.room->localParticipant()->sid();
        session->drop();
        auto back = waitUntil(who + " resumed", [&] {
            auto now = liveSession(host);
            return host.room->connectionState().isConnected() && now && now != session;
        }, kWait);
        if (!back) return back;
        if (host.room->localParticipant()->sid() != sid) return ::testing::AssertionFailure() << who << "'s sid changed";
        return ::testing::AssertionSuccess();
    }
};

INSTANTIATE_TEST_SUITE_P(Ends, JoinsHeardLeavingE2ETest,
                         ::testing::Values(EndCase{"SecondSessionLeavesFirst", false, true},
                                           EndCase{"AliceLeavesFirst", false, false},
                                           EndCase{"AliceReturnsDuringTheResumeSecondSessionLeavesFirst", true, true},
                                           EndCase{"AliceReturnsDuringTheResumeAliceLeavesFirst", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(JoinsHeardLeavingE2ETest, EveryHostListIsEmptyAfterEveryonesDisconnect) {
    Host alice, bob, bobAgain;
    alice.room->connect(url(), token("alice", kRoom)).wait(kWait);
    bob.room->connect(url(), token("bob", kRoom)).wait(kWait);
    ASSERT_TRUE(waitUntil("alice heard bob join", [&] { return alice.list->lists(bob.room->localParticipant()->sid()); },
                          kWait));

    ASSERT_TRUE(fullRejoin(alice, "alice"));
    ASSERT_TRUE(fullRejoin(bob, "bob"));
    ASSERT_TRUE(dropAndResume(alice, "alice"));
    ASSERT_TRUE(dropAndResume(bob, "bob"));

    // A second session of bob's identity replaces the first.
    bobAgain.room->connect(url(), token("bob", kRoom)).wait(kWait);
    ASSERT_TRUE(waitUntil("bob's first room ended", [&] { return bob.room->connectionState().isDisconnected(); }, kWait));

    // Alice leaves and comes back under a new sid, which bob's second session hears join: as it
    // happens, or from the server once it has resumed.
    auto aliceReturns = [&] {
        alice.room->disconnect().wait(kWait);
        alice.room->connect(url(), token("alice", kRoom)).wait(kWait);
        return alice.room->localParticipant()->sid();
    };
    std::string aliceSid;
    if (!GetParam().aliceReturnsDuringTheResume) {
        aliceSid = aliceReturns();
        ASSERT_TRUE(waitUntil("bob's second session heard alice", [&] { return bobAgain.list->lists(aliceSid); }, kWait));
        ASSERT_TRUE(dropAndResume(bobAgain, "bob's second session"));
    } else {
        auto session = liveSession(bobAgain);
        ASSERT_TRUE(session);
        const std::string sid = bobAgain.room->localParticipant()->sid();
        hooks->arm();
        session->drop();
        ASSERT_TRUE(waitUntil("the resume is held", [&] { return hooks->held(); }, kWait));
        aliceSid = aliceReturns();
        hooks->release();
        ASSERT_TRUE(connected(bobAgain, "bob's second session resumed"));
        EXPECT_EQ(bobAgain.room->localParticipant()->sid(), sid);
        ASSERT_TRUE(waitUntil("bob's second session heard alice", [&] { return bobAgain.list->lists(aliceSid); }, kWait));
    }
    ASSERT_TRUE(connected(alice, "alice connected"));

    if (GetParam().secondSessionLeavesFirst) {
        bobAgain.room->disconnect().wait(kWait);
        alice.room->disconnect().wait(kWait);
    } else {
        alice.room->disconnect().wait(kWait);
        bobAgain.room->disconnect().wait(kWait);
    }
    for (const auto* host : {&alice, &bob, &bobAgain}) {
        std::map<std::string, std::string> left;
        EXPECT_TRUE(waitUntil([&] {
            left = host->list->listed();
            return left.empty();
        }, kWait)) << ::testing::PrintToString(left);
    }
}

}  // namespace
}  // namespace pelorix::sdk
