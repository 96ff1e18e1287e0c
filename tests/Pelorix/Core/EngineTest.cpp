// The engine without a server: its state and notifications, deferred blocks, clean-up, the data
// receive path and the refusals of its operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCDataBuffer.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::EngineHarness;
using testing::errorText;
using testing::failureOf;
using testing::LogCapture;
using State = Engine::State;

// A condition gets a state snapshot and a pointer to a second state. These three read at most the
// snapshot, so a test decides the outcome purely by the connection state it writes.
bool connected(const State& s, const State*) { return s.connectionState.isConnected(); }
bool disconnected(const State& s, const State*) { return s.connectionState.isDisconnected(); }
// Passed as both run and drop condition, it makes an entry that no state change can run or remove.
bool never(const State&, const State*) { return false; }

// The log capture is declared before the harness, so it is constructed first and destroyed last,
// and covers the whole life of the engine. Blocks run on the engine's queue as well as on the test
// thread, hence the mutex around the recorded names.
struct EngineTest : ::testing::Test {
    // Waits until every pending-block task queued so far (additions and passes) has run.
    void drainBlocks() { h.engine->blockProcessQueue()->sync([] {}); }
    // A state write queues a pass over the waiting blocks. Draining right after it means that the
    // pass has finished when this returns, so callers can assert on the outcome without polling.
    void setState(ConnectionState state) {
        h.engine->state().mutate([&](State& s) { s.connectionState = state; });
        drainBlocks();
    }
    // Returns a copy taken under the lock, because a queued block may append while the test
    // compares.
    std::vector<std::string> ran() {
        std::lock_guard lock(m);
        return order;
    }
    // The name is captured by value, since the block may run long after this call returns. The
    // fixture is captured by pointer and must outlive the stored block.
    std::function<void()> record(std::string name) {
        return [this, name] {
            std::lock_guard lock(m);
            order.push_back(name);
        };
    }

    LogCapture logs;
    EngineHarness h;
    std::mutex m;
    std::vector<std::string> order;
};

// --- Deferred blocks ------------------------------------------------------------------------------

TEST_F(EngineTest, BlockWhoseConditionHoldsRunsAtOnceOnTheCallersThreadEvenWhenItsDropConditionHolds) {
    setState(ConnectionState::connected());
    std::thread::id ranOn;
    // The same condition serves as run and drop condition, so both hold at the first look and
    // running wins. The default thread id denotes no thread, so the comparison below also fails if
    // the block was merely stored.
    h.engine->execute(connected, connected, [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(logs.contains("[execution control] executing immediately..."));
}

TEST_F(EngineTest, WaitingBlocksRunInOrderOnceTheirConditionHoldsAndOtherEntriesStay) {
    // The engine starts out disconnected, so the drop condition already holds here, yet the entry
    // is kept: the next pass still counts three. A drop condition takes effect in a pass after a
    // state write, not while the block is being stored.
    h.engine->execute(connected, disconnected, record("first"));
    h.engine->execute(never, never, record("stays"));
    h.engine->execute(connected, disconnected, record("second"));
    drainBlocks();
    // Connecting satisfies neither condition, so this pass looks at all three entries and leaves
    // them in place.
    setState(ConnectionState::connecting());
    EXPECT_TRUE(ran().empty());
    EXPECT_TRUE(logs.contains("[execution control] processing pending entries (3)..."));
    setState(ConnectionState::connected());
    EXPECT_EQ(ran(), (std::vector<std::string>{"first", "second"}));
    logs.clear();
    setState(ConnectionState::reconnecting());
    EXPECT_TRUE(logs.contains("[execution control] processing pending entries (1)..."));  // only "stays" is left
}

TEST_F(EngineTest, WaitingBlockIsDroppedWhenItsDropConditionHoldsAlsoWhenItsRunConditionHoldsToo) {
    // This entry drops on the quick mode and the next one on a disconnect, so each of the two
    // writes below removes exactly one of them.
    h.engine->execute(connected, [](const State& s, const State*) { return s.reconnectMode == ReconnectMode::quick; },
                      record("both hold"));
    h.engine->execute(connected, disconnected, record("disconnected first"));
    drainBlocks();
    // Removes the second entry. The first one survives this pass: the engine is not connected and
    // no reconnect mode is set.
    setState(ConnectionState::disconnected(DisconnectReason::Kind::user));
    // Both fields change in one write, so a single pass finds the run and drop conditions true
    // together. With two writes, the pass after the first would see a connected state without the
    // quick mode and run the block.
    h.engine->state().mutate([](State& s) {
        s.connectionState = ConnectionState::connected();
        s.reconnectMode = ReconnectMode::quick;
    });
    drainBlocks();
    EXPECT_TRUE(ran().empty());
    logs.clear();
    setState(ConnectionState::connecting());
    EXPECT_FALSE(logs.contains("[execution control]"));  // nothing is left waiting
}

TEST_F(EngineTest, BlockWhoseConditionCameTrueWhileItWasBeingStoredRunsAtOnce) {
    // The state changes after the block's first look at it and before the block is stored: that
    // write's pass over the stored blocks does not see it, so storing looks again.
    bool firstLook = true;
    auto becomesConnected = [&](const State& s, const State*) {
        // The exchange makes the first call different from the later ones: it writes the connected
        // state from inside the condition and still answers false, as a look at the older snapshot
        // would. Later calls answer from the state they are given.
        if (std::exchange(firstLook, false)) {
            h.engine->state().mutate([](State& st) { st.connectionState = ConnectionState::connected(); });
            return false;
        }
        return s.connectionState.isConnected();
    };
    h.engine->execute(becomesConnected, disconnected, record("ran"));
    drainBlocks();
    EXPECT_EQ(ran(), std::vector<std::string>{"ran"});
}

TEST_F(EngineTest, ConnectOvertakenByACleanUpOnAnotherThreadLeavesThatCleanUpAlone) {
    // Right after the connect's own clean-up, a disconnect on another thread cleans up again: the
    // connect belongs to the session of its own clean-up, so it stops instead of taking over the newer one.
    h.room->runAfterNextCleanUp([&] {
        // The other thread waits for its clean-up to finish and is joined inside the hook, so the
        // connect cannot continue until the newer clean-up is complete. Without the join the two
        // would race and the outcome would vary.
        std::thread other([&] { failureOf(h.engine->cleanUp(DisconnectReason::Kind::user, false)); });
        other.join();
    });
    auto error = failureOf(h.engine->connect("ws://127.0.0.1:1", "t"));
    EXPECT_EQ(errorText(error), "EngineError.state cancelled by a clean-up");
    drainBlocks();
    EXPECT_EQ(h.connectionState().id(), "disconnected(user)");
    EXPECT_EQ(h.room->cleanUpCalls().size(), 1u);  // the connect did not clean up over the user's reason
    // The final state alone could hide a brief change, so the history of notified changes is
    // searched: the overtaken connect must not have reported connecting at any time.
    auto changes = h.delegate->stateChanges();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "connecting"), 0);
}

// This gives the other checks for a missing line their meaning: a pass writes its line just when
// entries are waiting, so silence after a state write shows that the store is empty.
TEST_F(EngineTest, StateChangeWithoutWaitingBlocksWritesNoExecutionControlLine) {
    setState(ConnectionState::connecting());
    EXPECT_FALSE(logs.contains("[execution control]"));
}

// --- State notifications and the state log ---------------------------------------------------------

TEST_F(EngineTest, EveryWriteIsNotifiedButOnlyCaseOrModeChangesAreLogged) {
    // A write that changes nothing still produces a notification. It reaches the delegate
    // asynchronously, so its arrival is polled for, while the log is checked directly.
    h.engine->state().mutate([](State&) {});
    ASSERT_TRUE(testing::waitUntil([&] { return h.delegate->states().size() == 1; }));
    EXPECT_FALSE(logs.contains("connectionState: "));

    // Another disconnect reason is the same case: no line.
    h.engine->state().mutate([](State& s) { s.connectionState = ConnectionState::disconnected(DisconnectReason::Kind::user); });
    EXPECT_FALSE(logs.contains("connectionState: "));

    // The mode change alone triggers the line. The line prints the full connection states, reason
    // included, which is why the same text stands on both sides of the arrow.
    h.engine->state().mutate([](State& s) { s.reconnectMode = ReconnectMode::quick; });
    EXPECT_TRUE(logs.contains("connectionState: disconnected(user) -> disconnected(user), reconnectMode: quick"));
    h.engine->state().mutate([](State& s) { s.connectionState = ConnectionState::connecting(); });
    EXPECT_TRUE(logs.contains("connectionState: disconnected(user) -> connecting, reconnectMode: quick"));
    // Four writes give four notifications: the empty one, the new reason, the mode and connecting.
    // Just the last of them counts as a change of connection state, so the list compared below has
    // one entry.
    ASSERT_TRUE(testing::waitUntil([&] { return h.delegate->states().size() == 4; }));
    EXPECT_EQ(h.delegate->stateChanges(), (std::vector<std::string>{"connecting"}));
}

TEST_F(EngineTest, TheAccessTokenNeverAppearsInTheStateTextOrTheLog) {
    const std::string token = "eyJ.secret-access-token.sig";
    h.engine->state().mutate([&](State& s) {
        s.url = "ws://127.0.0.1:1";
        s.token = token;
        s.connectionState = ConnectionState::connected();
    });
    // A refreshed token arrives through the signalling callback and replaces the stored one. The
    // old token is a prefix of it, so one search of the state text covers both.
    h.engine->signalClientDidUpdateToken(*h.engine->signalClient(), token + "-refreshed");
    const std::string text = h.engine->state().description();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_NE(text.find("token: <redacted>"), std::string::npos) << text;
    // Redaction applies to the text alone; the stored value stays whole for later use.
    EXPECT_EQ(h.engine->state().get(&State::token), token + "-refreshed");
    // Searches for the middle part of the token, so a line that shows it shortened at either end
    // is found too.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("secret-access-token"), std::string::npos) << line;
}

// --- Clean-up ------------------------------------------------------------------------------------

TEST_F(EngineTest, CleanUpResetsOrKeepsTheSessionFactsAndFailsPendingWaits) {
    struct Case {
        bool isFullReconnect;
        std::string expectedState;
        bool keepsSession;
    };
    // Both cases start from the same state and pass the same user reason. The normal clean-up ends
    // in that reason and forgets url, token and both reconnect modes; the full reconnect keeps
    // them and stays reconnecting.
    for (const Case& c : {Case{false, "disconnected(user)", false}, Case{true, "reconnecting", true}}) {
        SCOPED_TRACE(c.isFullReconnect ? "full reconnect" : "normal");
        // The write returns what its lambda returns, so the wait is registered on the primary
        // completer together with the other fields. The publisher completer gets a value instead,
        // which covers the reset of both kinds: one with a waiter and one already set.
        Promise<void> wait = h.engine->state().mutate([&](State& s) {
            s.url = "ws://127.0.0.1:1";
            s.token = "t";
            s.reconnectMode = ReconnectMode::quick;
            s.nextPreferredReconnectMode = ReconnectMode::full;
            s.connectionState = ConnectionState::reconnecting();
            s.hasPublished = true;
            s.connectStopwatch.split("signal");
            s.publisherTransportConnectedCompleter.set();
            return s.primaryTransportConnectedCompleter.wait(h.engine->queue(), 30, [] { return TransportError::timedOut("x"); });
        });
        // Copied before the clean-up, because the connect options must survive both kinds
        // unchanged.
        const ConnectOptions options = h.engine->state().get(&State::connectOptions);
        h.engine->cleanUp(DisconnectReason::Kind::user, c.isFullReconnect).wait(10);

        // The wait has a limit of 30 seconds and an error of its own for running out. The text
        // here proves that the reset rejected it, not the timeout.
        EXPECT_EQ(errorText(failureOf(wait)), "InternalError.state resetting pending promise");
        State s = h.engine->state().readCopy();
        EXPECT_EQ(s.connectionState.id(), c.expectedState);
        EXPECT_EQ(s.url.has_value(), c.keepsSession);
        EXPECT_EQ(s.token.has_value(), c.keepsSession);
        EXPECT_EQ(s.reconnectMode.has_value(), c.keepsSession);
        EXPECT_EQ(s.nextPreferredReconnectMode.has_value(), c.keepsSession);
        EXPECT_TRUE(s.connectOptions == options);
        EXPECT_FALSE(s.hasPublished);
        EXPECT_TRUE(s.connectStopwatch.splits.empty());
        EXPECT_FALSE(s.publisherTransportConnectedCompleter.value().has_value());
        EXPECT_FALSE(s.primaryTransportConnectedCompleter.isWaiting());
    }
}

TEST_F(EngineTest, ACleanUpRunsItsStepsOnlyAfterTheEarlierCleanUpHasFinished) {
    // A promise the test settles by hand. The first clean-up returns it from its room step and so
    // stays unfinished until it is fulfilled below.
    Promise<void> firstRoomSteps;
    std::atomic<bool> secondRanBeforeFirstEnded{false};
    std::atomic<bool> firstStarted{false};
    Promise<void> first = h.engine->cleanUp(std::nullopt, false, [&] {
        firstStarted = true;
        return firstRoomSteps;
    });
    // The second clean-up may be started once the first is inside its room step; otherwise the
    // test would not show one waiting for a running other.
    ASSERT_TRUE(testing::waitUntil([&] { return firstStarted.load(); }));
    Promise<void> second = h.engine->cleanUp(DisconnectReason::Kind::user, false, [&] {
        secondRanBeforeFirstEnded = firstRoomSteps.isPending();
        return Promise<void>::fulfilled();
    });
    // The second clean-up's state reset is immediate...
    EXPECT_EQ(h.connectionState().id(), "disconnected(user)");
    // ...its later steps wait for the first clean-up.
    EXPECT_TRUE(second.isPending());
    // Releases the first clean-up and with it the second, whose step then finds this promise
    // settled and records false.
    firstRoomSteps.fulfill();
    EXPECT_EQ(failureOf(first), nullptr);
    EXPECT_EQ(failureOf(second), nullptr);
    EXPECT_FALSE(secondRanBeforeFirstEnded.load());
}

// A later clean-up waits for the earlier one to end, not to succeed. The failure goes to the
// caller of the first one and is not passed on to the second.
TEST_F(EngineTest, AFailedCleanUpDoesNotBlockTheNextOne) {
    Promise<void> first = h.engine->cleanUp(std::nullopt, false, [] {
        return Promise<void>::rejected(EngineError::state("room step failed"));
    });
    EXPECT_EQ(errorText(failureOf(first)), "EngineError.state room step failed");
    EXPECT_EQ(failureOf(h.engine->cleanUp(std::nullopt, false)), nullptr);
}

TEST_F(EngineTest, CleanUpRTCWithoutTransportsCompletesAndLeavesNothingPublished) {
    h.engine->state().mutate([](State& s) { s.hasPublished = true; });
    EXPECT_EQ(failureOf(h.engine->cleanUpRTC()), nullptr);
    EXPECT_FALSE(h.engine->state().get(&State::hasPublished));
    EXPECT_EQ(h.engine->publisher(), nullptr);
}

// --- Refusals ------------------------------------------------------------------------------------

TEST_F(EngineTest, OperationsRefuseWhatTheStateDoesNotAllow) {
    EXPECT_EQ(errorText(failureOf(h.engine->publisherShouldNegotiate())), "EngineError.state self or publisher is nil");
    // The refused negotiation must not mark the session as having published, since that flag
    // decides whether a failing secondary publisher starts a reconnect.
    EXPECT_FALSE(h.engine->state().get(&State::hasPublished));

    // The reconnect checks its preconditions in a fixed order: connected state, then url and
    // token, then the transports. Each write below satisfies one more check, so the next refusal
    // comes into view.
    EXPECT_EQ(errorText(failureOf(h.engine->startReconnect())), "EngineError.state Must be called with connected state");
    EXPECT_TRUE(logs.contains("[reconnect] must be called with connected state"));
    h.engine->state().mutate([](State& s) { s.connectionState = ConnectionState::connected(); });
    EXPECT_EQ(errorText(failureOf(h.engine->startReconnect())), "EngineError.state url or token is nil");
    h.engine->state().mutate([](State& s) {
        s.url = "ws://127.0.0.1:1";
        s.token = "t";
    });
    EXPECT_EQ(errorText(failureOf(h.engine->startReconnect())), "EngineError.state Publisher or Subscriber is nil");
    // A refused reconnect leaves the connection state as it was and does not get as far as
    // reconnecting.
    EXPECT_EQ(h.connectionState().id(), "connected");

    // No publisher yet (no join): data has nothing to wait for and is refused at once.
    pelorix::UserPacket packet;
    packet.set_payload("x");
    EXPECT_EQ(errorText(failureOf(h.engine->send(packet, Reliability::reliable))), "EngineError.state publisher is nil");

    // Nothing to sync without a subscriber: fulfilled, nothing sent.
    EXPECT_EQ(failureOf(h.engine->sendSyncState()), nullptr);
}

TEST_F(EngineTest, ConnectWithoutARoomFailsAndChangesNothingButTheOptions) {
    h.engine->setRoom({});
    ConnectOptions other = testing::loopbackConnectOptions(false);
    EXPECT_EQ(errorText(failureOf(h.engine->connect("ws://127.0.0.1:1", "t", other))), "EngineError.state Room is nil");
    // The options are stored before the room is looked up, so they stay changed although the
    // connect failed. The connection state is untouched, and the harness's room was not asked to
    // clean up.
    EXPECT_FALSE(h.engine->state().get(&State::connectOptions).autoSubscribe());
    EXPECT_EQ(h.connectionState().id(), "disconnected(nil)");
    EXPECT_TRUE(h.room->cleanUpCalls().empty());
}

// --- Transport and signalling events -------------------------------------------------------------

struct EngineEventTest : EngineTest {
    // Makes a transport that reports to the engine but is not stored in it; the tests pass it to
    // the event handlers as the sender. The list keeps it alive until it is closed at the end of
    // the test.
    std::shared_ptr<Transport> transport(pelorix::SignalTarget target, bool primary) {
        platform::webrtc::RTCConfiguration config;
        config.sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
        auto t = Transport::create(config, target, primary, h.engine, false);
        made.push_back(t);
        return t;
    }
    // Connected with a session, but without stored transports: a triggered reconnect stops at its
    // transport check, whose warning shows that it was started.
    void connectedState(bool hasPublished) {
        h.engine->state().mutate([&](State& s) {
            s.connectionState = ConnectionState::connected();
            s.url = "ws://127.0.0.1:1";
            s.token = "t";
            s.hasPublished = hasPublished;
        });
    }
    // Counts over the whole captured log, so callers compare the number before and after an event
    // instead of expecting an absolute value.
    int reconnects() {
        int n = 0;
        for (const auto& m : logs.messages())
            if (m.find("[reconnect] publisher or subscriber is nil") != std::string::npos) ++n;
        return n;
    }
    // Closes the transports while the engine they report to still exists, because this runs before
    // the fixture's members are destroyed.
    void TearDown() override {
        for (auto& t : made) t->close().wait(10);
    }
    std::vector<std::shared_ptr<Transport>> made;
};

TEST_F(EngineEventTest, TransportReportsFeedTheCompletersOfTheirRoles) {
    using platform::webrtc::RTCPeerConnectionState;
    // Tells whether the completer of that role holds a value, that is, whether a new wait on it
    // would complete at once.
    auto held = [&](bool primary) {
        return h.engine->state().read([&](const State& s) {
            return (primary ? s.primaryTransportConnectedCompleter : s.publisherTransportConnectedCompleter).value().has_value();
        });
    };
    auto publisher = transport(pelorix::PUBLISHER, true);
    h.engine->transportDidUpdate(*publisher, RTCPeerConnectionState::connected);
    EXPECT_TRUE(held(true));
    EXPECT_TRUE(held(false));  // a primary publisher feeds both
    h.engine->transportDidUpdate(*publisher, RTCPeerConnectionState::disconnected);
    EXPECT_FALSE(held(true));
    EXPECT_FALSE(held(false));

    // Both completers were emptied by the disconnect above, so two false results show that a
    // secondary subscriber's report feeds neither role.
    auto subscriber = transport(pelorix::SUBSCRIBER, false);
    h.engine->transportDidUpdate(*subscriber, RTCPeerConnectionState::connected);
    EXPECT_FALSE(held(true));
    EXPECT_FALSE(held(false));

    // A wait set up after a connected report completes at once; after a drop it waits again.
    h.engine->transportDidUpdate(*publisher, RTCPeerConnectionState::connected);
    auto wait = [&] {
        return h.engine->state().mutate([&](State& s) {
            return s.primaryTransportConnectedCompleter.wait(h.engine->queue(), 30, [] { return TransportError::timedOut("x"); });
        });
    };
    EXPECT_TRUE(wait().isFulfilled());
    // A failure empties the completer just as a disconnect does. The next wait therefore stays
    // pending until the following connected report fulfils it.
    h.engine->transportDidUpdate(*publisher, RTCPeerConnectionState::failed);
    Promise<void> pending = wait();
    EXPECT_TRUE(pending.isPending());
    h.engine->transportDidUpdate(*publisher, RTCPeerConnectionState::connected);
    EXPECT_EQ(failureOf(pending), nullptr);
}

TEST_F(EngineEventTest, OnlyATransportThatMattersStartsAReconnectAndOnlyWhileConnected) {
    using platform::webrtc::RTCPeerConnectionState;
    struct Case {
        const char* name;
        pelorix::SignalTarget target;
        bool primary;
        bool hasPublished;
        RTCPeerConnectionState state;
        bool starts;
    };
    // A loss counts when the state is disconnected or failed and the transport is either primary
    // or a publisher after something was published. Closed and connecting start nothing, even on a
    // primary transport.
    const Case cases[] = {
        {"primary subscriber disconnected", pelorix::SUBSCRIBER, true, false, RTCPeerConnectionState::disconnected, true},
        {"primary subscriber failed", pelorix::SUBSCRIBER, true, false, RTCPeerConnectionState::failed, true},
        {"primary subscriber closed", pelorix::SUBSCRIBER, true, false, RTCPeerConnectionState::closed, false},
        {"secondary subscriber failed", pelorix::SUBSCRIBER, false, true, RTCPeerConnectionState::failed, false},
        {"secondary publisher, nothing published", pelorix::PUBLISHER, false, false, RTCPeerConnectionState::failed, false},
        {"secondary publisher after publishing", pelorix::PUBLISHER, false, true, RTCPeerConnectionState::failed, true},
        {"primary publisher connecting", pelorix::PUBLISHER, true, true, RTCPeerConnectionState::connecting, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = transport(c.target, c.primary);
        connectedState(c.hasPublished);
        const int before = reconnects();
        h.engine->transportDidUpdate(*t, c.state);
        EXPECT_EQ(reconnects() - before, c.starts ? 1 : 0);

        // The same report while reconnecting starts nothing.
        h.engine->state().mutate([](State& s) { s.connectionState = ConnectionState::reconnecting(); });
        h.engine->transportDidUpdate(*t, c.state);
        EXPECT_EQ(reconnects() - before, c.starts ? 1 : 0);
    }
}

TEST_F(EngineEventTest, OnlyASocketNetworkErrorWhileConnectedStartsAReconnect) {
    auto signalState = [](ConnectionState state) {
        SignalClient::State s;
        s.connectionState = std::move(state);
        return s;
    };
    const auto networkError = ConnectionState::disconnected(DisconnectReason::networkError(
        std::make_exception_ptr(NetworkError::disconnected("socket closed"))));
    struct Case {
        const char* name;
        ConnectionState engine;
        ConnectionState oldSignal;
        ConnectionState newSignal;
        bool starts;
    };
    // The first three rows vary the engine's state, the next two the reason of the disconnect, and
    // the last two the step between the old and new signalling state. One combination starts a
    // reconnect: connected engine, connected before, network error now.
    const Case cases[] = {
        {"network error while connected", ConnectionState::connected(), ConnectionState::connected(), networkError, true},
        {"network error while connecting", ConnectionState::connecting(), ConnectionState::connected(), networkError, false},
        {"network error while reconnecting", ConnectionState::reconnecting(), ConnectionState::connected(), networkError, false},
        {"user reason", ConnectionState::connected(), ConnectionState::connected(),
         ConnectionState::disconnected(DisconnectReason::Kind::user), false},
        {"no reason", ConnectionState::connected(), ConnectionState::connected(), ConnectionState::disconnected(), false},
        {"disconnected to disconnected", ConnectionState::connected(), ConnectionState::disconnected(), networkError, false},
        {"connected to connected", ConnectionState::connected(), ConnectionState::connected(), ConnectionState::connected(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectedState(false);
        // Overwrites just the connection state set by the helper. The url and token remain, so a
        // row that starts nothing is not held back by missing session facts.
        h.engine->state().mutate([&](State& s) { s.connectionState = c.engine; });
        const int before = reconnects();
        EXPECT_TRUE(h.engine->signalClient(*h.engine->signalClient(), signalState(c.newSignal), signalState(c.oldSignal)));
        EXPECT_EQ(reconnects() - before, c.starts ? 1 : 0);
    }
}

// During a call a candidate that cannot go out, or one from the server for a missing transport, is a
// fault; while the room reconnects, one that cannot go out is expected. Once the room is leaving, the signalling connection and the transports are going away
// with it: local candidates are not sent and late remote ones are dropped, each at debug.
TEST_F(EngineEventTest, CandidatesAreFaultsDuringACallAndSkippedAtDebugOnceTheRoomIsLeaving) {
    using platform::logging::Level;
    const platform::webrtc::RTCIceCandidate candidate("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", 0, "0");
    auto publisher = transport(pelorix::PUBLISHER, true);
    // Gives the level of the first record containing the text, or nothing if there is none.
    // Comparing the result with a level therefore also fails when the line is missing.
    auto levelOf = [&](const std::string& text) -> std::optional<Level> {
        for (const auto& r : logs.records()) {
            if (r.message.find(text) != std::string::npos) return r.level;
        }
        return std::nullopt;
    };
    const std::string missingSubscriber = "failed to add ice candidate, transport is nil for target: SUBSCRIBER";

    // A call under way whose signalling client is not connected, and no stored transports.
    connectedState(true);
    h.engine->transportDidGenerate(*publisher, candidate);
    // Sending fails asynchronously, so the line is polled for. The remote candidate below is
    // handled within the call and can be checked directly.
    ASSERT_TRUE(testing::waitUntil([&] { return levelOf("Failed to send candidate, error: ").has_value(); }));
    EXPECT_EQ(levelOf("Failed to send candidate, error: "), Level::error);
    EXPECT_TRUE(h.engine->signalClient(*h.engine->signalClient(), candidate, pelorix::SUBSCRIBER));
    EXPECT_EQ(levelOf(missingSubscriber), Level::error);

    // While the engine reconnects, its signalling client holds the end of the last attempt (here
    // none): a candidate is stale by the time the connection is back, and dropped at debug.
    logs.clear();
    h.engine->state().mutate([](State& s) { s.connectionState = ConnectionState::reconnecting(); });
    h.engine->transportDidGenerate(*publisher, candidate);
    // Lets all queued work run out first; otherwise the missing error line could simply be one
    // that has not been written yet.
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle(20));
    EXPECT_EQ(levelOf("candidate dropped: the signalling connection is down"), Level::debug);
    EXPECT_FALSE(levelOf("Failed to send candidate, error: ").has_value());
    h.engine->state().mutate([](State& s) { s.connectionState = ConnectionState::connected(); });

    logs.clear();
    // The state was set back to connected above, so the debug lines that follow come from the
    // leaving mark and not from the reconnecting rule.
    h.engine->beginLeaving();
    h.engine->transportDidGenerate(*publisher, candidate);
    EXPECT_TRUE(h.engine->signalClient(*h.engine->signalClient(), candidate, pelorix::SUBSCRIBER));
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle(20));
    EXPECT_EQ(levelOf("not sending the candidate: the room is leaving"), Level::debug);
    EXPECT_EQ(levelOf("candidate dropped, the room is leaving: " + missingSubscriber), Level::debug);
    // No record of the leaving phase may reach warning level. Lines from libwebrtc are left out,
    // as the engine does not choose their levels.
    for (const auto& r : logs.records()) {
        if (r.source != "libwebrtc") EXPECT_LT(r.level, Level::warning) << r.message;
    }
}

TEST_F(EngineEventTest, RemoteTrackReachesTheObserversOnlyOnceConnectedAndNeverAfterADisconnect) {
    auto track = Engine::createAudioTrack(Engine::createAudioSource(std::nullopt));
    auto subscriber = transport(pelorix::SUBSCRIBER, true);
    auto publisher = transport(pelorix::PUBLISHER, false);
    const std::string event = "track:" + track->trackId();

    // Not yet connected, so the subscriber's track is held as a waiting block and delivered by the
    // write to connected. The publisher's add uses the same track, so if it were reported too, the
    // final count would be too high.
    setState(ConnectionState::connecting());
    h.engine->transportDidAdd(*publisher, track, {});  // publisher tracks are only logged
    h.engine->transportDidAdd(*subscriber, track, {});
    drainBlocks();
    setState(ConnectionState::connected());
    ASSERT_TRUE(h.delegate->waitFor(event));

    setState(ConnectionState::reconnecting());
    // This second add waits for the connection to return. The disconnect drops it, and the
    // connected state after that would deliver it if it were still stored.
    h.engine->transportDidAdd(*subscriber, track, {});
    drainBlocks();
    setState(ConnectionState::disconnected(DisconnectReason::Kind::user));
    setState(ConnectionState::connected());
    h.engine->transportDidRemove(*subscriber, track);  // a marker: notifications keep their order
    ASSERT_TRUE(h.delegate->waitFor("removed"));
    int tracks = 0;
    // Adds one for each matching event. The added reports share one event text, so a total of 1
    // means that just the add made while connecting came through.
    for (const auto& e : h.delegate->events()) tracks += e == event;
    EXPECT_EQ(tracks, 1);
}

// --- Received data ---------------------------------------------------------------------------------

TEST_F(EngineTest, ReceivedPacketsReachTheObserversInOrderAndEmptyOnesAreDropped) {
    // Feeds serialized bytes straight into the subscriber channel's receive callback, as if they
    // had come from the network. No channel object is needed for that, and the last argument marks
    // the buffer as binary.
    auto deliver = [&](const pelorix::DataPacket& packet) {
        std::string bytes = packet.SerializeAsString();
        h.engine->subscriberDC()->dataChannel(nullptr, platform::webrtc::RTCDataBuffer(
                                                           std::vector<uint8_t>(bytes.begin(), bytes.end()), true));
    };
    pelorix::DataPacket user;
    user.mutable_user()->set_payload("hello");
    user.mutable_user()->set_participant_sid("PA_2");
    pelorix::DataPacket speakers;
    for (int i = 0; i < 3; ++i) speakers.mutable_speaker()->add_speakers()->set_sid("PA_" + std::to_string(i));
    // Has a kind but neither user data nor speakers, so there is nothing in it to hand to an
    // observer.
    pelorix::DataPacket empty;
    empty.set_kind(pelorix::DataPacket::LOSSY);

    deliver(user);
    deliver(empty);
    deliver(speakers);
    // The speakers packet is delivered last and order is kept, so once it has arrived, the earlier
    // packets have been dealt with and the exact list below is final.
    ASSERT_TRUE(h.delegate->waitFor("speakers:3"));
    EXPECT_EQ(h.delegate->events(), (std::vector<std::string>{"packet:hello", "speakers:3"}));
    EXPECT_EQ(h.delegate->packets().at(0).participant_sid(), "PA_2");
}

}  // namespace
}  // namespace pelorix::sdk
