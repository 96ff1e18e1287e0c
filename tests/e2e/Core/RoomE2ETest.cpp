// Rooms against the development server over loopback: connecting with either primary transport,
// user data between two rooms, the user's disconnect (connected and while connecting), the server's
// leave, and a quick reconnect over an offer the server never answered.
#include <gtest/gtest.h>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Pelorix.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "devserver/MediaSession.h"
#include "platform/dispatch/Clock.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/DevServerTest.h"
#include "support/EventLog.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using devserver::DevServer;
using devserver::DevServerSettings;
using testing::RecordingRoomDelegate;

constexpr double kWait = 20.0;

// Tells the test when the room's signalling client has handed the join response to its observers.
class JoinWaiter final : public SignalClientDelegate {
public:
    using SignalClientDelegate::signalClient;
    bool signalClient(SignalClient&, const JoinResponse&) override {
        log_.record("joined");
        return false;
    }
    ::testing::AssertionResult wait(double seconds) { return log_.waitFor("joined", seconds); }

private:
    ::pelorix::testing::EventLog<> log_;
};

using Member = testing::RoomMember;

class RoomE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    std::string token(const std::string& identity, const std::string& room = "e2e") {
        return server->tokens().issue(identity, identity, room);
    }
};

class RoomPrimaryTransportTest : public RoomE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoomPrimaryTransportTest, ReachesConnected) {
    server->rooms().configure("e2e", devserver::RoomSettings{GetParam()});
    Member alice;
    auto connected = alice.room->connect(server->url(), token("alice")).wait(kWait);
    EXPECT_EQ(connected, alice.room);
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    EXPECT_EQ(alice.recorder->events(), (std::vector<std::string>{"bridged:1<-0", "state:connecting<-disconnected(nil)",
                                                                  "bridged:3<-1", "state:connected<-connecting"}));
    EXPECT_EQ(RoomInternals::engine(*alice.room)->subscriberPrimary(), GetParam());
    EXPECT_EQ(alice.room->name(), "e2e");
    EXPECT_TRUE(alice.room->sid().has_value());
    EXPECT_EQ(alice.room->url(), server->url());
    auto stopwatch = alice.room->connectStopwatch();
    ASSERT_EQ(stopwatch.splits.size(), 2u);
    EXPECT_EQ(stopwatch.splits[0].label, "signal");
    EXPECT_EQ(stopwatch.splits[1].label, "engine");
    alice.room->disconnect().wait(kWait);
}

INSTANTIATE_TEST_SUITE_P(Primary, RoomPrimaryTransportTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SubscriberPrimary" : "PublisherPrimary"; });

TEST_F(RoomE2ETest, FacadeConnectsARoomWithProtocolSeven) {
    auto recorder = std::make_shared<RecordingRoomDelegate>();
    auto options = testing::defaultLoopbackConnectOptions();
    auto room = Pelorix::connect(server->url(), token("alice"), recorder, options).wait(kWait);
    ASSERT_NE(room, nullptr);
    EXPECT_TRUE(room->connectionState().isConnected());
    EXPECT_TRUE(recorder->waitFor("state:connected<-connecting", kWait));
    auto queries = server->upgradeQueries();
    ASSERT_FALSE(queries.empty());
    std::string protocol;
    for (const auto& [key, value] : queries.back()) {
        if (key == "protocol") protocol = value;
    }
    EXPECT_EQ(protocol, "7");
    EXPECT_EQ(options.protocolVersion(), ProtocolVersion::v8);
    room->disconnect().wait(kWait);
}

TEST_F(RoomE2ETest, UserDataTravelsBothWays) {
    Member alice;
    Member bob;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    bob.room->connect(server->url(), token("bob")).wait(kWait);

    struct Case {
        Member* from;
        Member* to;
        std::string payload;
        Reliability reliability;
    };
    const Case cases[] = {
        {&alice, &bob, "alice to bob", Reliability::reliable},
        {&bob, &alice, "bob to alice", Reliability::reliable},
    };
    for (const auto& c : cases) {
        UserPacket packet;
        packet.set_payload(c.payload);
        RoomInternals::engine(*c.from->room)->send(packet, c.reliability).wait(kWait);
        // The server names the sender, whom the receiving room knows as a remote participant.
        EXPECT_TRUE(c.to->recorder->waitFor("data:participant:" + c.payload, kWait)) << c.payload;
    }
    alice.room->disconnect().wait(kWait);
    bob.room->disconnect().wait(kWait);
}

TEST_F(RoomE2ETest, ARoomReleasedWithoutADisconnectClosesItsSocketAndPeerConnections) {
    auto recorder = std::make_shared<RecordingRoomDelegate>();
    auto room = Room::make(recorder, testing::defaultLoopbackConnectOptions());
    room->connect(server->url(), token("alice")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);
    std::weak_ptr<Engine> engine = RoomInternals::engine(*room);

    room.reset();
    EXPECT_TRUE(session->waitUntilEnded(kWait));
    auto requests = session->requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const SignalRequest& r) { return r.has_leave(); }));
    // Nothing keeps the engine (and with it the peer connections) alive.
    EXPECT_TRUE(testing::waitUntil([&] { return engine.expired(); }, kWait));
}

TEST_F(RoomE2ETest, AConnectRightAfterADisconnectStartsAfresh) {
    Member alice;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        alice.room->connect(server->url(), token("alice")).wait(kWait);
        alice.room->disconnect().wait(kWait);
        // The clean-up has finished when disconnect() resolves: no transport is left to close.
        EXPECT_EQ(RoomInternals::engine(*alice.room)->publisher(), nullptr);
        EXPECT_EQ(RoomInternals::engine(*alice.room)->subscriber(), nullptr);
    }
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    EXPECT_TRUE(alice.room->connectionState().isConnected());
}

TEST_F(RoomE2ETest, DisconnectSendsLeaveAndEndsWithReasonUser) {
    Member alice;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);

    alice.room->disconnect().wait(kWait);
    auto leave = session->waitForRequest([](const SignalRequest& r) { return r.has_leave(); }, kWait);
    ASSERT_TRUE(leave.has_value());
    EXPECT_EQ(leave->leave().reason(), pelorix::CLIENT_INITIATED);
    EXPECT_FALSE(leave->leave().can_reconnect());
    ASSERT_TRUE(alice.recorder->waitFor("state:disconnected(user)<-connected", kWait))
        << ::testing::PrintToString(alice.recorder->events());
    EXPECT_TRUE(alice.recorder->waitFor("bridged:0<-3", kWait));
    EXPECT_FALSE(alice.room->url().has_value());
    EXPECT_FALSE(alice.room->token().has_value());
    // Disconnecting again changes nothing and sends nothing.
    EXPECT_TRUE(alice.room->disconnect().isFulfilled());
}

// The server closes the socket as soon as it has the leave; that close, reported as a network
// error, must not start a reconnect while the user's disconnect is under way.
TEST_F(RoomE2ETest, ASocketClosedWhileTheUserDisconnectsStartsNoReconnect) {
    Member alice;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);
    // The moment between the leave going out and the clean-up, held open: the socket drops in it.
    RoomInternals::engine(*alice.room)->beginLeaving();
    session->drop();
    ASSERT_TRUE(testing::waitUntil(
        [&] { return RoomInternals::engine(*alice.room)->signalClient()->connectionState().isDisconnected(); }, kWait));
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    const auto states = alice.recorder->eventsStartingWith("state:");
    EXPECT_EQ(std::count(states.begin(), states.end(), "state:reconnecting<-connected"), 0)
        << ::testing::PrintToString(states);
    alice.room->disconnect().wait(kWait);
    EXPECT_TRUE(alice.recorder->waitFor("state:disconnected(user)<-connected", kWait))
        << ::testing::PrintToString(alice.recorder->events());
}

TEST_F(RoomE2ETest, NoLogLineOfAWholeSessionCarriesTheAccessToken) {
    testing::LogCapture logs(LogLevel::trace);
    auto secret = token("alice");
    std::string refreshed;
    {
        Member alice;
        alice.room->connect(server->url(), secret).wait(kWait);
        // The server hands the joined client a token of its own, the room's from then on.
        ASSERT_TRUE(testing::waitUntil([&] { return alice.room->token() && *alice.room->token() != secret; }, kWait));
        refreshed = *alice.room->token();
        alice.room->disconnect().wait(kWait);
        ASSERT_TRUE(alice.recorder->waitFor("state:disconnected(user)<-connected", kWait));
    }
    auto messages = logs.messages();
    EXPECT_GT(messages.size(), 10u);
    for (const auto& message : messages) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
        EXPECT_EQ(message.find(refreshed), std::string::npos) << message;
    }
}

TEST_F(RoomE2ETest, DisconnectDuringAReconnectAttemptEndsWithReasonUserAndNoLaterAttemptRuns) {
    platform::dispatch::ScopedManualClock clock;
    // Counts the resumed-socket upgrades; the server refuses every one of them.
    struct ResumeCounter final : devserver::ServerHooks {
        devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& request) override {
            for (const auto& [key, value] : request.query) {
                if (key == "reconnect" && value == "1") {
                    std::lock_guard lock(mutex);
                    ++resumes;
                    cv.notify_all();
                }
            }
            return {};
        }
        int count() {
            std::lock_guard lock(mutex);
            return resumes;
        }
        std::mutex mutex;
        std::condition_variable cv;
        int resumes = 0;
    };
    auto counter = std::make_shared<ResumeCounter>();
    server->setHooks(counter);
    server->refuseUpgrades([](const devserver::UpgradeRequest& request) {
        for (const auto& [key, value] : request.query) {
            if (key == "reconnect" && value == "1") return true;
        }
        return false;
    });
    Member alice;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    server->waitForSession(0, kWait)->drop();
    ASSERT_TRUE(alice.recorder->waitFor("state:reconnecting<-connected", kWait));
    {
        std::unique_lock lock(counter->mutex);
        ASSERT_TRUE(counter->cv.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return counter->resumes > 0; }));
    }

    alice.room->disconnect().wait(kWait);
    ASSERT_TRUE(alice.recorder->waitFor("state:disconnected(user)<-reconnecting", kWait));
    const int attempts = counter->count();
    for (int i = 0; i < 4; ++i) clock.advance(2.0);
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    EXPECT_EQ(alice.recorder->events().back(), "state:disconnected(user)<-reconnecting");
    EXPECT_EQ(alice.room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
    EXPECT_EQ(counter->count(), attempts);
}

TEST_F(RoomE2ETest, DisconnectWhileConnectingEndsWithReasonUser) {
    // The server never answers the publisher nor offers, so the room stays connecting.
    struct Silent final : devserver::ServerHooks {
        bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& r) override {
            return r.has_offer() || r.has_trickle();
        }
    };
    server->setHooks(std::make_shared<Silent>());
    server->rooms().configure("e2e", devserver::RoomSettings{false});
    Member alice;
    auto joined = std::make_shared<JoinWaiter>();
    RoomInternals::engine(*alice.room)->signalClient()->add(joined);
    auto connect = alice.room->connect(server->url(), token("alice"));
    ASSERT_TRUE(joined->wait(kWait));
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);

    alice.room->disconnect().wait(kWait);
    EXPECT_TRUE(session->waitForRequest([](const SignalRequest& r) { return r.has_leave(); }, kWait).has_value());
    EXPECT_THROW(connect.wait(kWait), std::exception);
    ASSERT_TRUE(alice.recorder->waitFor("state:disconnected(user)<-connecting", kWait));
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    auto reason = alice.room->connectionState().reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind(), DisconnectReason::Kind::user);
}

// A disconnect ends a connect under way, whatever step the connect has reached: the connect fails
// with the engine's cancellation error, the room ends disconnected with reason user, and nothing of
// the call stays at the server. The same room then connects as usual.
// (`aboutToOpenTheSocket`: the disconnect's clean-up has reached the signalling client before the
// connect asks it to open its socket.)
enum class ConnectStep { justCalled, aboutToOpenTheSocket, socketOpening, awaitingJoin, transportsConnecting };

std::string stepName(ConnectStep step) {
    switch (step) {
        case ConnectStep::justCalled: return "JustCalled";
        case ConnectStep::aboutToOpenTheSocket: return "AboutToOpenTheSocket";
        case ConnectStep::socketOpening: return "SocketOpening";
        case ConnectStep::awaitingJoin: return "AwaitingJoin";
        case ConnectStep::transportsConnecting: return "TransportsConnecting";
    }
    return "?";
}

// Holds the first connect at its step until release(), and records what the server saw.
class HoldConnectAt final : public devserver::ServerHooks {
public:
    static constexpr double kUpgradeDelay = 0.5;  // seconds the socket's upgrade is held back

    explicit HoldConnectAt(ConnectStep step) : step_(step) {}
    void release() { holding_ = false; }

    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest&) override {
        if (!holding_ || step_ != ConnectStep::socketOpening) return {};
        log.record("upgrade held");
        return devserver::UpgradeDecision{kUpgradeDelay};
    }
    bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>&) override {
        // No join response: the client waits for it.
        return !(holding_ && step_ == ConnectStep::awaitingJoin);
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& r) override {
        // The publisher's offer and candidates go unanswered: the primary transport never connects.
        return holding_ && step_ == ConnectStep::transportsConnecting && (r.has_offer() || r.has_trickle());
    }

    ::pelorix::testing::EventLog<> log;

private:
    const ConnectStep step_;
    std::atomic<bool> holding_{true};
};

class RoomCancelledConnectTest : public RoomE2ETest, public ::testing::WithParamInterface<ConnectStep> {};

TEST_P(RoomCancelledConnectTest, ADisconnectEndsTheConnectAndNothingStaysAtTheServer) {
    const ConnectStep step = GetParam();
    auto hooks = std::make_shared<HoldConnectAt>(step);
    server->setHooks(hooks);
    // Publisher primary: the swallowed offer keeps the primary transport from connecting.
    server->rooms().configure("e2e", devserver::RoomSettings{false});
    Member alice;
    auto engine = RoomInternals::engine(*alice.room);
    std::atomic<bool> disconnectedBeforeTheSocket{false};
    testing::LogCapture logs(LogLevel::debug);
    if (step == ConnectStep::aboutToOpenTheSocket) {
        // On the engine's queue, which the disconnect's clean-up needs later on: the step waits
        // only for the clean-up to have begun on the signalling client (which it does holding the
        // lock that the client's connect takes).
        RoomInternals::setBeforeSignalConnects(*alice.room, [&] {
            if (disconnectedBeforeTheSocket.load()) return;
            std::thread([&] { alice.room->disconnect(); }).join();
            // (The signalling client's own line: the room's clean-up logs the same reason before.)
            EXPECT_TRUE(testing::waitUntil([&] { return logs.contains("cleanUp(reason:) reason: user"); }, kWait));
            disconnectedBeforeTheSocket = true;
        });
    }

    auto connect = alice.room->connect(server->url(), token("alice"));
    switch (step) {
        case ConnectStep::justCalled: break;
        case ConnectStep::aboutToOpenTheSocket:
            ASSERT_TRUE(testing::waitUntil([&] { return disconnectedBeforeTheSocket.load(); }, kWait));
            break;
        case ConnectStep::socketOpening: ASSERT_TRUE(hooks->log.waitFor("upgrade held", kWait)); break;
        case ConnectStep::awaitingJoin:
            ASSERT_TRUE(
                testing::waitUntil([&] { return engine->signalClient()->connectionState().isConnected(); }, kWait));
            break;
        case ConnectStep::transportsConnecting:
            ASSERT_TRUE(testing::waitUntil([&] { return engine->publisher() != nullptr; }, kWait));
            break;
    }
    alice.room->disconnect().wait(kWait);

    try {
        connect.wait(kWait);
        ADD_FAILURE() << "the connect went through";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::state);
        EXPECT_EQ(error.message(), std::optional<std::string>("cancelled by a clean-up"));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not the engine's cancellation: " << error.what();
    }
    auto reason = alice.room->connectionState().reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind(), DisconnectReason::Kind::user);
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    const auto states = alice.recorder->eventsStartingWith("state:");
    // (A connect ended before `connecting` may have raised no state change at all.)
    EXPECT_TRUE(states.empty() || states.back().rfind("state:disconnected", 0) == 0)
        << ::testing::PrintToString(states);
    EXPECT_EQ(std::count(states.begin(), states.end(), "state:connected<-connecting"), 0)
        << ::testing::PrintToString(states);
    EXPECT_EQ(alice.room->localParticipant(), nullptr);
    EXPECT_EQ(engine->publisher(), nullptr);
    EXPECT_EQ(engine->subscriber(), nullptr);
    EXPECT_TRUE(engine->signalClient()->connectionState().isDisconnected());

    if (step == ConnectStep::socketOpening) {
        // The server takes the held upgrade after the disconnect: the socket says the leave as soon
        // as it opens.
        auto session = server->waitForSession(0, kWait);
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(session->waitForRequest([](const SignalRequest& r) { return r.has_leave(); }, kWait).has_value());
    }

    // Nobody in the room, nobody kept to resume and no session open at the server.
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            auto sessions = server->sessions();
            return server->rooms().participants("e2e").empty() && server->rooms().departed("e2e").empty() &&
                   std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->hasEnded(); });
        },
        kWait))
        << server->rooms().participants("e2e").size() << " participant(s) in the room and "
        << server->rooms().departed("e2e").size() << " kept to resume at the server";

    // The room connects again as usual.
    hooks->release();
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    // (A held-back upgrade of the ended connect may still be answered now; its socket is closed at
    // once, so only the new session stays.)
    EXPECT_TRUE(testing::waitUntil([&] { return server->rooms().participants("e2e").size() == 1; }, kWait))
        << server->rooms().participants("e2e").size() << " participants at the server";
}

INSTANTIATE_TEST_SUITE_P(Steps, RoomCancelledConnectTest,
                         ::testing::Values(ConnectStep::justCalled, ConnectStep::aboutToOpenTheSocket,
                                           ConnectStep::socketOpening, ConnectStep::awaitingJoin,
                                           ConnectStep::transportsConnecting),
                         [](const auto& info) { return stepName(info.param); });

// A connect cancelled while the server holds its upgrade: the server still takes the upgrade, makes
// a session and tells the others, so the socket says the leave when it opens. Within a second of
// the upgrade the others see nobody, and the server keeps nobody to resume.
TEST_F(RoomE2ETest, AConnectCancelledDuringAHeldUpgradeLeavesNoParticipantAtTheOthers) {
    Member bob;
    bob.room->connect(server->url(), token("bob")).wait(kWait);
    auto hooks = std::make_shared<HoldConnectAt>(ConnectStep::socketOpening);
    server->setHooks(hooks);

    Member alice;
    auto connect = alice.room->connect(server->url(), token("alice"));
    ASSERT_TRUE(hooks->log.waitFor("upgrade held", kWait));
    alice.room->disconnect().wait(kWait);
    EXPECT_THROW(connect.wait(kWait), EngineError);

    auto session = server->waitForSession(1, kWait);
    ASSERT_NE(session, nullptr) << "the held upgrade was never taken";
    const auto gone = [&] {
        auto remaining = server->rooms().participants("e2e");
        return session->hasEnded() && remaining.size() == 1 && remaining[0].identity() == "bob" &&
               server->rooms().departed("e2e").empty() && bob.room->remoteParticipants().empty();
    };
    // Well inside the server's 20 s departure time-out, which a participant that never said its leave
    // would wait out, with room for a loaded machine to pass the leave on to bob.
    EXPECT_TRUE(session->waitForRequest([](const SignalRequest& r) { return r.has_leave(); }, 10.0).has_value())
        << "no leave";
    EXPECT_TRUE(testing::waitUntil(gone, 10.0))
        << server->rooms().participants("e2e").size() << " participant(s) in the room, "
        << server->rooms().departed("e2e").size() << " kept to resume, bob sees "
        << bob.room->remoteParticipants().size();
}

// A disconnect on another thread that ends while a connect is starting, before the connect's own
// clean-up: that clean-up would come after the disconnect's, and must not hand the engine back to
// the connect. The connect fails as cancelled and nothing of it reaches the server. What else
// happens before it goes on is the case:
// - nothing: the room ends disconnected by the user, and the next connect goes through;
// - a new connect, which has opened its socket when the first goes on: the cancel stays with the
//   first connect, which leaves the new one alone;
// - a second disconnect, then a new connect: the second disconnect resolves only after the first
//   one's clean-up, and the connect made after it goes through.
enum class WhileStarting { disconnect, disconnectThenConnect, twoDisconnectsThenConnect };

class RoomConnectCancelledWhileStartingTest : public RoomE2ETest, public ::testing::WithParamInterface<WhileStarting> {};

TEST_P(RoomConnectCancelledWhileStartingTest, ADisconnectThatEndsBeforeTheConnectCleansUpStillEndsIt) {
    const WhileStarting c = GetParam();
    Member alice;
    auto engine = RoomInternals::engine(*alice.room);
    std::atomic<bool> stalled{false};
    std::optional<Promise<std::shared_ptr<Room>>> next;  // the connect made while the first stalls
    bool firstDisconnectDone = false;                     // when the second disconnect resolved
    RoomInternals::setBeforeConnectCleansUp(*alice.room, [&] {
        if (stalled.exchange(true)) return;  // only the first connect stalls here
        std::thread([&] {
            auto first = alice.room->disconnect();
            if (c == WhileStarting::twoDisconnectsThenConnect) {
                alice.room->disconnect().wait(kWait);
                firstDisconnectDone = !first.isPending();
            }
            first.wait(kWait);
        }).join();
        if (c == WhileStarting::disconnect) return;
        std::thread([&] { next = alice.room->connect(server->url(), token("alice")); }).join();
        if (c == WhileStarting::disconnectThenConnect) {
            // The new connect's socket is open when the first connect goes on.
            EXPECT_TRUE(
                testing::waitUntil([&] { return engine->signalClient()->connectionState().isConnected(); }, kWait));
        }
    });
    auto connect = alice.room->connect(server->url(), token("alice"));
    try {
        connect.wait(kWait);
        ADD_FAILURE() << "the connect went through";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.message(), std::optional<std::string>("cancelled by a clean-up"));
    }
    EXPECT_TRUE(stalled.load());
    RoomInternals::setBeforeConnectCleansUp(*alice.room, nullptr);

    if (c == WhileStarting::disconnect) {
        auto reason = alice.room->connectionState().reason();
        ASSERT_TRUE(reason.has_value());
        EXPECT_EQ(reason->kind(), DisconnectReason::Kind::user);
        EXPECT_TRUE(server->sessions().empty());
        EXPECT_TRUE(server->rooms().participants("e2e").empty());
        // The next connect is not held up by the last one's cancel.
        next = alice.room->connect(server->url(), token("alice"));
    }
    if (c == WhileStarting::twoDisconnectsThenConnect) {
        EXPECT_TRUE(firstDisconnectDone) << "the second disconnect resolved before the first one's clean-up";
    }

    ASSERT_TRUE(next.has_value());
    try {
        EXPECT_EQ(next->wait(kWait), alice.room);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the next connect failed: " << error.what();
    }
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    // Only the next connect reached the server, and it stays.
    auto sessions = server->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0]->hasEnded());
    EXPECT_EQ(server->rooms().participants("e2e").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomConnectCancelledWhileStartingTest,
                         ::testing::Values(WhileStarting::disconnect, WhileStarting::disconnectThenConnect,
                                           WhileStarting::twoDisconnectsThenConnect),
                         [](const auto& info) {
                             switch (info.param) {
                                 case WhileStarting::disconnect: return "Disconnect";
                                 case WhileStarting::disconnectThenConnect: return "DisconnectThenConnect";
                                 case WhileStarting::twoDisconnectsThenConnect: return "TwoDisconnectsThenConnect";
                             }
                             return "?";
                         });

// A disconnect not waited for and a connect made at once after it, while the disconnect's clean-up
// is still to come (the room's queue, where that clean-up starts, is held until both calls have
// returned). The first connect is ended, as cancelled; the new one is not: it goes on once the
// disconnect's clean-up has finished. The first connect is either waiting for its join response,
// which the server withholds (and then its session gets the leave), or stalled before its own
// clean-up (and then it never reached the server).
enum class FirstConnect { awaitingJoin, beforeItsCleanUp };

// Withholds the join response of the first session only.
class WithholdFirstJoin final : public devserver::ServerHooks {
public:
    bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>&) override { return started_++ > 0; }

private:
    std::atomic<int> started_{0};
};

class RoomConnectRightAfterADisconnectTest : public RoomE2ETest, public ::testing::WithParamInterface<FirstConnect> {};

TEST_P(RoomConnectRightAfterADisconnectTest, TheConnectGoesOnOnceTheDisconnectHasCleanedUp) {
    const FirstConnect first = GetParam();
    if (first == FirstConnect::awaitingJoin) server->setHooks(std::make_shared<WithholdFirstJoin>());
    Member alice;
    auto engine = RoomInternals::engine(*alice.room);
    std::optional<Promise<void>> disconnect;
    std::optional<Promise<std::shared_ptr<Room>>> next;
    auto disconnectThenConnect = [&] {
        Promise<void> gate;
        RoomInternals::queue(*alice.room)->async([gate] { gate.wait(kWait); });
        disconnect = alice.room->disconnect();
        next = alice.room->connect(server->url(), token("alice"));
        gate.fulfill();
    };
    std::atomic<bool> stalled{false};
    if (first == FirstConnect::beforeItsCleanUp) {
        RoomInternals::setBeforeConnectCleansUp(*alice.room, [&] {
            if (stalled.exchange(true)) return;  // only the first connect stalls here
            std::thread(disconnectThenConnect).join();
        });
    }

    auto connect = alice.room->connect(server->url(), token("alice"));
    if (first == FirstConnect::awaitingJoin) {
        ASSERT_TRUE(testing::waitUntil([&] { return engine->signalClient()->connectionState().isConnected(); }, kWait));
        disconnectThenConnect();
    }
    try {
        connect.wait(kWait);
        ADD_FAILURE() << "the first connect went through";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.message(), std::optional<std::string>("cancelled by a clean-up"));
    }
    ASSERT_TRUE(disconnect.has_value() && next.has_value());
    disconnect->wait(kWait);
    try {
        EXPECT_EQ(next->wait(kWait), alice.room);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the connect made after the disconnect failed: " << error.what();
    }
    RoomInternals::setBeforeConnectCleansUp(*alice.room, nullptr);
    EXPECT_TRUE(alice.room->connectionState().isConnected());

    if (first == FirstConnect::awaitingJoin) {
        auto firstSession = server->waitForSession(0, kWait);
        ASSERT_NE(firstSession, nullptr);
        EXPECT_TRUE(firstSession->waitForRequest([](const SignalRequest& r) { return r.has_leave(); }, kWait).has_value());
    }
    // Only the new connect's participant is in the room, and nobody is kept to resume.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return server->rooms().participants("e2e").size() == 1 && server->rooms().departed("e2e").empty(); },
        kWait))
        << server->rooms().participants("e2e").size() << " participant(s) in the room and "
        << server->rooms().departed("e2e").size() << " kept to resume at the server";
}

INSTANTIATE_TEST_SUITE_P(FirstConnects, RoomConnectRightAfterADisconnectTest,
                         ::testing::Values(FirstConnect::awaitingJoin, FirstConnect::beforeItsCleanUp),
                         [](const auto& info) {
                             return info.param == FirstConnect::awaitingJoin ? "AwaitingJoin" : "BeforeItsCleanUp";
                         });

// A disconnect of a connected room (bob is in the call too) not waited for, and a connect made at
// once, while the disconnect's clean-up is still to come (the room's queue, where that clean-up
// starts, is held until both calls have returned). The connect goes on once the disconnect has
// cleaned up, and only then looks for a local participant: it connects. A second disconnect made
// meanwhile ends it instead, and the room ends empty and disconnected by the user.
enum class AfterTheConnect { nothing, disconnect };

class RoomConnectAsAConnectedRoomDisconnectsTest : public RoomE2ETest,
                                                   public ::testing::WithParamInterface<AfterTheConnect> {};

TEST_P(RoomConnectAsAConnectedRoomDisconnectsTest, TheConnectWaitsForTheCleanUp) {
    Member bob, alice;
    bob.room->connect(server->url(), token("bob")).wait(kWait);
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    ASSERT_NE(alice.room->localParticipant(), nullptr);
    const std::string firstSid = alice.room->localParticipant()->sid();

    Promise<void> gate;
    RoomInternals::queue(*alice.room)->async([gate] { gate.wait(kWait); });
    auto disconnect = alice.room->disconnect();
    auto connect = alice.room->connect(server->url(), token("alice"));
    std::optional<Promise<void>> second;
    if (GetParam() == AfterTheConnect::disconnect) second = alice.room->disconnect();
    gate.fulfill();
    disconnect.wait(kWait);

    if (GetParam() == AfterTheConnect::nothing) {
        try {
            EXPECT_EQ(connect.wait(kWait), alice.room);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the connect made as the room disconnected failed: " << error.what();
        }
        EXPECT_TRUE(alice.room->connectionState().isConnected());
        ASSERT_NE(alice.room->localParticipant(), nullptr);
        EXPECT_NE(alice.room->localParticipant()->sid(), firstSid);
        EXPECT_TRUE(testing::waitUntil(
            [&] {
                auto remotes = alice.room->remoteParticipants();
                return remotes.size() == 1 && remotes.begin()->second->identity() == "bob";
            },
            kWait))
            << alice.room->remoteParticipants().size() << " remote participant(s)";
        EXPECT_TRUE(testing::waitUntil([&] { return server->rooms().participants("e2e").size() == 2; }, kWait))
            << server->rooms().participants("e2e").size() << " participant(s) at the server";
        return;
    }
    second->wait(kWait);
    try {
        connect.wait(kWait);
        ADD_FAILURE() << "the connect went through";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.message(), std::optional<std::string>("cancelled by a clean-up"));
    }
    auto reason = alice.room->connectionState().reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind(), DisconnectReason::Kind::user);
    EXPECT_EQ(alice.room->localParticipant(), nullptr);
    EXPECT_TRUE(alice.room->remoteParticipants().empty());
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            auto remaining = server->rooms().participants("e2e");
            return remaining.size() == 1 && remaining[0].identity() == "bob";
        },
        kWait))
        << server->rooms().participants("e2e").size() << " participant(s) at the server";
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomConnectAsAConnectedRoomDisconnectsTest,
                         ::testing::Values(AfterTheConnect::nothing, AfterTheConnect::disconnect),
                         [](const auto& info) {
                             return info.param == AfterTheConnect::nothing ? "ThenNothing" : "ThenADisconnect";
                         });

// The server tells a connected room to leave (no reconnect): the room is disconnected at once,
// while the clean-up that drops its participants is still to come (the room's queue, where that
// clean-up runs, is held). A disconnect made then resolves only once that clean-up is over, and a
// connect made then goes through.
TEST_F(RoomE2ETest, ACallMadeWhileTheServersLeaveCleansUpWaitsForIt) {
    Member bob, alice;
    bob.room->connect(server->url(), token("bob")).wait(kWait);
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    ASSERT_NE(alice.room->localParticipant(), nullptr);
    const std::string firstSid = alice.room->localParticipant()->sid();
    auto aliceSession = server->waitForSession(1, kWait);
    ASSERT_NE(aliceSession, nullptr);

    Promise<void> gate;
    RoomInternals::queue(*alice.room)->async([gate] { gate.wait(kWait); });
    SignalResponse leave;
    leave.mutable_leave()->set_can_reconnect(false);
    leave.mutable_leave()->set_reason(pelorix::ROOM_DELETED);
    aliceSession->sendResponse(leave);
    ASSERT_TRUE(testing::waitUntil([&] { return alice.room->connectionState().isDisconnected(); }, kWait));

    auto disconnect = alice.room->disconnect();
    auto connect = alice.room->connect(server->url(), token("alice"));
    EXPECT_TRUE(disconnect.isPending()) << "the disconnect resolved before the leave's clean-up";
    gate.fulfill();
    disconnect.wait(kWait);
    EXPECT_EQ(alice.room->localParticipant(), nullptr) << "the disconnect resolved with the last session's participants";
    try {
        EXPECT_EQ(connect.wait(kWait), alice.room);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the connect made as the server's leave cleaned up failed: " << error.what();
    }
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    ASSERT_NE(alice.room->localParticipant(), nullptr);
    EXPECT_NE(alice.room->localParticipant()->sid(), firstSid);
    EXPECT_TRUE(testing::waitUntil([&] { return alice.room->remoteParticipants().size() == 1; }, kWait))
        << alice.room->remoteParticipants().size() << " remote participant(s)";
}

// A connect that fails after its join response has reached the room, with bob and carol already
// in the call: its promise fails only once the room has cleaned up. At that moment the room holds
// no participant and no transport, and a connect made right then (from the failure's own
// continuation) goes through and finds both others. How the first connect fails:
// - its peer connections cannot be made (its options name an ICE server they refuse);
// - the server drops the socket as soon as it has sent the join response;
// - the server tells it to leave (no reconnect) right after the join response: the clean-up of
//   that leave ends the connect, which fails with the leave's reason once that clean-up has finished.
enum class ConnectFailure { transportsRefused, socketDroppedAfterJoin, serverLeaveAfterJoin };

// Sends the first session it sees its join response, then drops its socket at once or tells it to
// leave.
class EndTheFirstSessionAfterItsJoin final : public devserver::ServerHooks {
public:
    explicit EndTheFirstSessionAfterItsJoin(bool withALeave) : withALeave_(withALeave) {}
    bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>& session) override {
        if (ended_.exchange(true)) return true;
        session->sendResponse(session->joinResponse());
        if (withALeave_) {
            SignalResponse leave;
            leave.mutable_leave()->set_can_reconnect(false);
            leave.mutable_leave()->set_reason(pelorix::ROOM_DELETED);
            session->sendResponse(leave);
        } else {
            session->drop();
        }
        return false;
    }

private:
    const bool withALeave_;
    std::atomic<bool> ended_{false};
};

class RoomFailedConnectTest : public RoomE2ETest, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(RoomFailedConnectTest, FailsOnceCleanedUpAndAConnectMadeThenGoesThrough) {
    Member bob, carol;
    bob.room->connect(server->url(), token("bob")).wait(kWait);
    carol.room->connect(server->url(), token("carol")).wait(kWait);
    auto failing = testing::defaultLoopbackConnectOptions();
    if (GetParam() == ConnectFailure::transportsRefused) {
        auto configuration = copyConfiguration(*pelorixDefaultConfiguration());
        configuration->iceServers.clear();
        platform::webrtc::RTCIceServer refused;
        refused.urlStrings = {"nonsense:127.0.0.1"};
        configuration->iceServers.push_back(refused);
        failing = ConnectOptions(true, configuration);
    } else {
        server->setHooks(std::make_shared<EndTheFirstSessionAfterItsJoin>(GetParam() ==
                                                                           ConnectFailure::serverLeaveAfterJoin));
    }
    Member alice;
    auto engine = RoomInternals::engine(*alice.room);
    auto joined = std::make_shared<JoinWaiter>();
    engine->signalClient()->add(joined);

    // What the room held when the first connect's promise failed, and the connect made then.
    struct AtTheFailure {
        bool failed = false;
        bool hadLocalParticipant = false;
        size_t remoteParticipants = 0;
        bool hadTransports = false;
    };
    auto atTheFailure = std::make_shared<AtTheFailure>();
    Promise<std::shared_ptr<Room>> retried;
    std::weak_ptr<Room> weak = alice.room;
    const auto url = server->url();
    const auto retryToken = token("alice");
    alice.room->connect(url, token("alice"), failing)
        .then(RoomInternals::queue(*alice.room), [retried](const std::shared_ptr<Room>&) {
            retried.reject(std::make_exception_ptr(std::runtime_error("the first connect went through")));
        })
        .catchError(RoomInternals::queue(*alice.room), [=](std::exception_ptr) {
            auto room = weak.lock();
            if (!room) return;
            atTheFailure->failed = true;
            atTheFailure->hadLocalParticipant = room->localParticipant() != nullptr;
            atTheFailure->remoteParticipants = room->remoteParticipants().size();
            atTheFailure->hadTransports = engine->publisher() || engine->subscriber();
            room->connect(url, retryToken, testing::defaultLoopbackConnectOptions()).pipe(retried);
        });
    ASSERT_TRUE(joined->wait(kWait));
    std::shared_ptr<Room> connected;
    try {
        connected = retried.wait(2 * kWait);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the connect made as the first one failed did not go through: " << error.what();
    }
    ASSERT_TRUE(atTheFailure->failed);
    EXPECT_FALSE(atTheFailure->hadLocalParticipant);
    EXPECT_EQ(atTheFailure->remoteParticipants, 0u);
    EXPECT_FALSE(atTheFailure->hadTransports);
    ASSERT_EQ(connected, alice.room);
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    EXPECT_TRUE(testing::waitUntil([&] { return alice.room->remoteParticipants().size() == 2; }, kWait))
        << alice.room->remoteParticipants().size() << " remote participant(s)";
}

INSTANTIATE_TEST_SUITE_P(Failures, RoomFailedConnectTest,
                         ::testing::Values(ConnectFailure::transportsRefused, ConnectFailure::socketDroppedAfterJoin,
                                           ConnectFailure::serverLeaveAfterJoin),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ConnectFailure::transportsRefused: return "TransportsRefused";
                                 case ConnectFailure::socketDroppedAfterJoin: return "SocketDroppedAfterJoin";
                                 case ConnectFailure::serverLeaveAfterJoin: return "ServerLeaveAfterJoin";
                             }
                             return "?";
                         });

// Tells the first session that another session of its identity took its place, before any join
// response, and closes its socket right after: a replaced session as the server ends it.
class ReplaceTheFirstSessionAtOnce final : public devserver::ServerHooks {
public:
    bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>& session) override {
        if (ended_.exchange(true)) return true;
        session->sendLeave(false, pelorix::DUPLICATE_IDENTITY);
        session->close(1000, "duplicate identity");
        return false;
    }

private:
    std::atomic<bool> ended_{false};
};

// Holds the signalling client's observers at its connected state until `release()` says so: what
// the client received after that (a leave) reaches them only then.
class HoldTheObserversAtConnected final : public SignalClientDelegate {
public:
    explicit HoldTheObserversAtConnected(std::function<bool()> release) : release_(std::move(release)) {}
    using SignalClientDelegate::signalClient;
    bool signalClient(SignalClient&, const SignalClientState& newState, const SignalClientState&) override {
        if (newState.connectionState.isConnected() && !held_.exchange(true)) {
            released_ = static_cast<bool>(testing::waitUntil(release_, kWait));
        }
        return false;
    }
    bool released() const { return released_; }

private:
    std::function<bool()> release_;
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
};

// A server's leave received before the socket closed decides how a connect ends, however late it
// reaches the room: the room ends with the leave's reason and the connect fails, even when the
// close has already failed the connect's wait for its join response.
TEST_F(RoomE2ETest, ALeaveBeforeTheJoinResponseEndsTheConnectWithItsReasonThoughTheCloseCameFirst) {
    server->setHooks(std::make_shared<ReplaceTheFirstSessionAtOnce>());
    testing::LogCapture logs(LogLevel::debug);
    Member alice;
    auto engine = RoomInternals::engine(*alice.room);
    // The observers are held until the connect has failed (an ended engine) or is waiting for what
    // came before the close; only then does the leave reach the room.
    auto hold = std::make_shared<HoldTheObserversAtConnected>([engine, &logs] {
        return engine->state().get(&Engine::State::connectionState).isDisconnected() ||
               logs.contains("the connect failed: the events the signalling client queued before are handled first");
    });
    engine->signalClient()->add(hold);

    auto connect = alice.room->connect(server->url(), token("alice"));
    EXPECT_ANY_THROW(connect.wait(kWait));
    EXPECT_TRUE(hold->released());
    ASSERT_TRUE(alice.recorder->waitFor("state:disconnected(duplicateIdentity)<-connecting", kWait))
        << ::testing::PrintToString(alice.recorder->events());
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    const auto events = alice.recorder->events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("state:", 0) == 0; }),
              2)
        << ::testing::PrintToString(events);
    EXPECT_TRUE(alice.room->connectionState().isDisconnected());
    EXPECT_EQ(alice.room->localParticipant(), nullptr);
}

// Keeps every session open after its leave, so the server records whatever leaves follow.
class KeepSessionsAfterLeave final : public devserver::ServerHooks {
public:
    bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& r) override {
        return r.has_leave();
    }
};

// Two disconnects of a connected room, the second called before the first has finished: the
// session gets one leave, and both resolve once the room is cleaned up.
TEST_F(RoomE2ETest, TwoOverlappingDisconnectsSendOneLeave) {
    server->setHooks(std::make_shared<KeepSessionsAfterLeave>());
    Member alice;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);

    auto first = alice.room->disconnect();
    auto second = alice.room->disconnect();
    second.wait(kWait);
    EXPECT_FALSE(first.isPending());
    first.wait(kWait);
    auto reason = alice.room->connectionState().reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind(), DisconnectReason::Kind::user);

    // The room closes its socket after the leave: every request it sent has been read by then.
    ASSERT_TRUE(session->waitUntilEnded(kWait));
    auto requests = session->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const SignalRequest& r) { return r.has_leave(); }), 1);
}

// A server may send the join response again on a live connection. It must not hold back what comes
// after it (pongs included: the keep-alive would time out and the room reconnect), and the room keeps
// its local participant with its publications while taking the response's new values.
TEST_F(RoomE2ETest, AJoinResponseRepeatedOnALiveConnectionHoldsNothingBackAndKeepsTheLocalParticipant) {
    // The server's own periods for the connect: on a loaded machine the held pongs of a 3 s time-out
    // could end the connect itself. The repeated join response below brings the short ones.
    startServer(serverSettings());
    testing::LogCapture logs(LogLevel::debug);

    Member alice;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);
    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local);
    auto microphone = local->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait);
    ASSERT_TRUE(microphone);
    ASSERT_EQ(logs.count("ping/pong starting with interval: "), 1u);

    auto again = session->joinResponse();
    again.mutable_join()->set_server_version("1.6.0");
    again.mutable_join()->set_ping_interval(1);
    again.mutable_join()->set_ping_timeout(3);
    session->sendResponse(again);
    // What the server sends after it arrives: a room update ...
    ASSERT_TRUE(server->setRoomMetadata("e2e", "after the second join"));
    EXPECT_TRUE(alice.recorder->waitFor("metadata:after the second join", kWait))
        << ::testing::PrintToString(alice.recorder->events());
    EXPECT_EQ(logs.count("ping/pong starting with interval: "), 2u);

    // ... and the pongs: five pings later (more than the 3 s time-out after the join), the room is
    // still connected on the same session and never reconnected.
    const auto pings = [&] {
        auto requests = session->requests();
        return std::count_if(requests.begin(), requests.end(), [](const SignalRequest& r) { return r.has_ping(); });
    };
    const auto pingsAtJoin = pings();
    EXPECT_TRUE(testing::waitUntil([&] { return pings() >= pingsAtJoin + 5; }, kWait));
    EXPECT_FALSE(logs.contains("ping/pong timed out"));
    EXPECT_FALSE(session->hasEnded());
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    EXPECT_TRUE(alice.recorder->eventsStartingWith("state:reconnecting").empty())
        << ::testing::PrintToString(alice.recorder->events());

    // The same local participant, still holding its publication; the room took the new values.
    EXPECT_EQ(alice.room->localParticipant(), local);
    EXPECT_EQ(local->tracks().count(microphone->sid()), 1u);
    EXPECT_EQ(alice.room->serverVersion(), "1.6.0");
    alice.room->disconnect().wait(kWait);
}

// A join response repeated right behind the first arrives while the response gate is closed: it is
// held, and handed on when the engine opens the gate, while the engine still connects. It describes
// the participant the room already has: the room keeps that one rather than make a second.
TEST_F(RoomE2ETest, AJoinResponseRepeatedBehindTheClosedGateKeepsTheLocalParticipant) {
    struct RepeatJoin final : devserver::ServerHooks {
        void onPhase(const std::shared_ptr<devserver::SignalSession>& session, devserver::SessionPhase phase) override {
            if (phase == devserver::SessionPhase::joined) session->sendResponse(session->joinResponse());
        }
    };
    // Notes the room's local participant at each join event; registered after the room, so it hears
    // each event after the room has handled it.
    struct LocalAtJoin final : SignalClientDelegate {
        using SignalClientDelegate::signalClient;
        bool signalClient(SignalClient&, const JoinResponse&) override {
            auto target = room.lock();
            log.record(target && target->localParticipant() ? target->localParticipant()->sid() : "none");
            std::lock_guard lock(mutex);
            if (target) seen.push_back(target->localParticipant());
            return true;
        }
        std::weak_ptr<Room> room;
        std::mutex mutex;
        std::vector<std::shared_ptr<LocalParticipant>> seen;
        ::pelorix::testing::EventLog<> log;
    };
    server->setHooks(std::make_shared<RepeatJoin>());
    testing::LogCapture logs(LogLevel::debug);
    Member alice;
    auto atJoin = std::make_shared<LocalAtJoin>();
    atJoin->room = alice.room;
    RoomInternals::signalClient(*alice.room).add(atJoin);

    alice.room->connect(server->url(), token("alice")).wait(kWait);
    ASSERT_TRUE(testing::waitUntil([&] { return atJoin->log.events().size() >= 2; }, kWait));
    // The repeat was held behind the gate, not handled on the live connection.
    bool held = false;
    for (const auto& m : logs.messages()) held |= m.find("Enqueueing response: ") != std::string::npos && m.find("join") != std::string::npos;
    EXPECT_TRUE(held);

    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local);
    std::lock_guard lock(atJoin->mutex);
    ASSERT_EQ(atJoin->seen.size(), 2u);
    EXPECT_EQ(atJoin->seen[0], local) << "the room replaced the local participant made from the first join response";
    EXPECT_EQ(atJoin->seen[1], local);
}

// A phone that loses its network just as it publishes a second track: the server drops alice's
// socket as the offer that adds her second audio track arrives, so that offer stays unanswered. The
// quick reconnect restarts ICE over it and succeeds: she stays the same participant, with no full
// rejoin, and the media of both tracks reaches the server.
TEST_F(RoomE2ETest, ASocketLostAsTheOfferOfASecondTrackArrivesResumesWithBothTracks) {
    struct DropAtSecondAudioOffer final : devserver::ServerHooks {
        bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
            if (!request.has_offer()) return false;
            const auto& sdp = request.offer().sdp();
            size_t audio = 0;
            for (auto pos = sdp.find("m=audio"); pos != std::string::npos; pos = sdp.find("m=audio", pos + 1)) ++audio;
            if (audio < 2 || dropped.exchange(true)) return false;
            session->drop();
            return true;
        }
        std::atomic<bool> dropped{false};
    };
    auto hooks = std::make_shared<DropAtSecondAudioOffer>();
    server->setHooks(hooks);
    testing::LogCapture logs(LogLevel::debug);

    Member alice;
    alice.room->connect(server->url(), token("alice")).wait(kWait);
    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local);
    const auto sid = local->sid();
    // The sids of alice's tracks whose media the server receives, on her live session.
    const auto receivedAtServer = [&] {
        std::vector<std::string> sids;
        for (const auto& session : server->sessions()) {
            auto media = session->media();
            if (session->hasEnded() || session->info().participantSid != sid || !media) continue;
            for (const auto& track : media->publishedTracks()) sids.push_back(track->sid());
        }
        std::sort(sids.begin(), sids.end());
        return sids;
    };
    auto microphone = local->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait);
    ASSERT_TRUE(microphone);
    ASSERT_TRUE(testing::waitUntil([&] { return receivedAtServer() == std::vector<std::string>{microphone->sid()}; }, kWait));
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    alice.recorder->clear();

    auto second = local->publishAudioTrack(LocalAudioTrack::createTrack("second microphone")).wait(kWait);
    ASSERT_TRUE(second);
    ASSERT_TRUE(testing::waitUntil([&] { return hooks->dropped.load(); }, kWait));
    // Three failed quick attempts 2 s apart and a full rejoin would also end here: the bound covers
    // them, so that the checks below tell which way it went.
    ASSERT_TRUE(alice.recorder->waitFor("state:connected<-reconnecting", 45.0));
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    EXPECT_EQ(alice.recorder->eventsStartingWith("state:"),
              (std::vector<std::string>{"state:reconnecting<-connected", "state:connected<-reconnecting"}));
    EXPECT_EQ(logs.count("[reconnect] starting QUICK reconnect sequence..."), 1u);
    EXPECT_EQ(logs.count("[reconnect] starting FULL reconnect sequence..."), 0u);
    EXPECT_EQ(RoomInternals::engine(*alice.room)->state().get(&Engine::State::reconnectMode), ReconnectMode::quick);
    EXPECT_EQ(alice.room->localParticipant(), local);
    EXPECT_EQ(local->sid(), sid);
    EXPECT_EQ(local->tracks().size(), 2u);

    auto both = std::vector<std::string>{microphone->sid(), second->sid()};
    std::sort(both.begin(), both.end());
    EXPECT_TRUE(testing::waitUntil([&] { return receivedAtServer() == both; }, kWait))
        << ::testing::PrintToString(receivedAtServer());
    alice.room->disconnect().wait(kWait);
}

TEST_F(RoomE2ETest, ServerLeaveWithoutReconnectEndsWithTheServersReason) {
    struct LeaveAfterJoin final : devserver::ServerHooks {
        bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>& session) override {
            session->sendResponse(session->joinResponse());
            SignalResponse leave;
            leave.mutable_leave()->set_can_reconnect(false);
            leave.mutable_leave()->set_reason(pelorix::ROOM_DELETED);
            session->sendResponse(leave);
            return false;
        }
    };
    server->setHooks(std::make_shared<LeaveAfterJoin>());
    Member alice;
    auto connect = alice.room->connect(server->url(), token("alice"));
    ASSERT_TRUE(alice.recorder->waitFor("state:disconnected(roomDeleted)<-connecting", kWait));
    // The connect fails with the leave's reason, not as cancelled by the clean-up the leave began.
    try {
        connect.wait(kWait);
        ADD_FAILURE() << "the connect went through";
    } catch (const SignalClientError& error) {
        EXPECT_EQ(error.kind(), SignalClientError::Kind::close);
        EXPECT_EQ(std::string(error.what()), "SignalClientError.close the server asked to leave, reason: roomDeleted");
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the connect failed with " << error.what();
    }
    EXPECT_EQ(alice.room->connectionState().reason()->kind(), DisconnectReason::Kind::roomDeleted);
}

// A second connect with an identity already in the room takes its place at once: the first room is
// told it was replaced and does not come back, and the others see the first leave and the second join.
TEST_F(RoomE2ETest, ASecondConnectWithOneIdentityReplacesTheFirst) {
    Member bob, first, second;
    bob.room->connect(server->url(), token("bob")).wait(kWait);
    first.room->connect(server->url(), token("alice")).wait(kWait);
    ASSERT_NE(first.room->localParticipant(), nullptr);
    const std::string firstSid = first.room->localParticipant()->sid();
    ASSERT_TRUE(bob.recorder->waitFor("join:" + firstSid, kWait));

    second.room->connect(server->url(), token("alice")).wait(kWait);
    ASSERT_NE(second.room->localParticipant(), nullptr);
    const std::string secondSid = second.room->localParticipant()->sid();
    EXPECT_NE(secondSid, firstSid);
    EXPECT_TRUE(first.recorder->waitFor("state:disconnected(duplicateIdentity)<-connected", kWait))
        << ::testing::PrintToString(first.recorder->events());
    EXPECT_TRUE(bob.recorder->waitFor("leave:" + firstSid, kWait));
    EXPECT_TRUE(bob.recorder->waitFor("join:" + secondSid, kWait));
    EXPECT_TRUE(testing::waitUntil([&] {
        auto remotes = bob.room->remoteParticipants();
        return remotes.size() == 1 && remotes.count(secondSid) == 1;
    }, kWait)) << bob.room->remoteParticipants().size() << " participant(s) at bob";
    EXPECT_TRUE(second.room->connectionState().isConnected());
    EXPECT_TRUE(first.room->connectionState().isDisconnected());
    auto atServer = server->rooms().participants("e2e");
    EXPECT_EQ(atServer.size(), 2u);
    EXPECT_TRUE(std::none_of(atServer.begin(), atServer.end(), [&](const auto& p) { return p.sid() == firstSid; }));
}

// Answers the first resume (an upgrade asking to resume) only after a while.
class DelayTheFirstResume final : public devserver::ServerHooks {
public:
    static constexpr double kDelay = 4.0;
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& request) override {
        devserver::UpgradeDecision decision;
        const bool resume = std::find(request.query.begin(), request.query.end(),
                                      std::pair<std::string, std::string>("reconnect", "1")) != request.query.end();
        if (resume && !arrived.exchange(true)) decision.delaySeconds = kDelay;
        return decision;
    }
    std::atomic<bool> arrived{false};
};

// The first session's socket drops, and while its resume is on its way a second session of the
// identity connects and takes its place. The resume (with the token the server handed the first
// client) names the participant it had, which is no longer in the room: it must not carry on the
// second session's participant, nor come back as a new one in its place.
TEST_F(RoomE2ETest, AResumeOfAReplacedSessionDoesNotTakeTheSessionThatReplacedIt) {
    auto hooks = std::make_shared<DelayTheFirstResume>();
    server->setHooks(hooks);
    Member bob, first, second;
    bob.room->connect(server->url(), token("bob")).wait(kWait);
    const std::string aliceToken = token("alice");
    first.room->connect(server->url(), aliceToken).wait(kWait);
    const std::string firstSid = first.room->localParticipant()->sid();
    // The server hands the joined client a token of its own, which it resumes with.
    ASSERT_TRUE(testing::waitUntil([&] {
        auto held = RoomInternals::engine(*first.room)->state().get(&Engine::State::token);
        return held && *held != aliceToken;
    }, kWait));
    std::shared_ptr<devserver::SignalSession> session;
    for (const auto& s : server->sessions()) {
        if (!s->hasEnded() && s->info().participantSid == firstSid) session = s;
    }
    ASSERT_TRUE(session);
    session->drop();
    ASSERT_TRUE(testing::waitUntil([&] { return hooks->arrived.load(); }, kWait));
    second.room->connect(server->url(), token("alice")).wait(kWait);
    ASSERT_TRUE(second.room->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait));
    const std::string secondSid = second.room->localParticipant()->sid();
    // (The resume is still held: the first room is not back yet.)
    ASSERT_FALSE(first.room->connectionState().isConnected());

    // The first room is told, on its resume, what it missed while away: another session of its
    // identity took its place. It ends, and does not fight back with a join of its own.
    ASSERT_TRUE(testing::waitUntil([&] { return first.room->connectionState().isDisconnected(); }, 60.0))
        << "the first room still holds " << firstSid;
    EXPECT_EQ(first.room->connectionState().id(), "disconnected(duplicateIdentity)");
    // The second carries on as it was: the one participant of alice, with its track.
    std::vector<pelorix::ParticipantInfo> alices;
    for (const auto& p : server->rooms().participants("e2e")) {
        if (p.identity() == "alice") alices.push_back(p);
    }
    ASSERT_EQ(alices.size(), 1u);
    EXPECT_EQ(alices.front().sid(), secondSid);
    EXPECT_EQ(alices.front().tracks_size(), 1);
    EXPECT_TRUE(second.room->connectionState().isConnected());
    EXPECT_EQ(second.room->localParticipant()->sid(), secondSid);
    EXPECT_EQ(second.room->localParticipant()->tracks().size(), 1u);
    EXPECT_EQ(second.recorder->count("state:disconnected(duplicateIdentity)<-connected"), 0u);
}

}  // namespace
}  // namespace pelorix::sdk
