// The engine against the development server over loopback: connect with either primary transport,
// user data both ways, the connect time-outs, and reconnects (quick after a dropped socket, full after
// a server leave, the whole retry series against a refusing server, a user disconnect during a
// reconnect, a network switch).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Support/ConnectivityListener.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/Clock.h"
#include "platform/network/NWPathMonitor.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using devserver::DevServer;
using devserver::DevServerSettings;
using devserver::SignalSession;
using platform::dispatch::ScopedManualClock;
using testing::EngineHarness;
using testing::errorText;
using testing::failureOf;
using testing::LogCapture;
using testing::waitUntil;
using State = Engine::State;

// Runs real engines against a server in the same process and judges them by their connection
// state, the events their delegates recorded, the server's list of upgrades and the captured log.
// A test starts the server itself, creates engines through the fixture and connects them one after
// the other. Tests of time-outs and retries install a manual clock before anything else, then wait
// for a log line or a waiting completer before they step it, since a step made before the timer
// exists would be lost. The log texts are part of what is checked: rewording one in the engine
// breaks the counts here. Waits on real progress are bounded by the constant below.
constexpr double kWait = 20.0;

// The first item with the key wins. A missing key is no error but gives the fallback at the end.
std::string queryValue(const devserver::QueryItems& items, const std::string& key) {
    for (const auto& [k, v] : items)
        if (k == key) return v;
    return "";
}

// Hooks whose behaviour each test sets; records the manual-clock time of every upgrade.
struct ScriptedHooks final : devserver::ServerHooks {
    // Left unset, an upgrade gets the default decision. A test may also set it once the server
    // runs, as the tests of reconnects do to slow down only the sockets after the first.
    std::function<devserver::UpgradeDecision(const devserver::UpgradeRequest&)> upgrade;
    // Returning false holds back the join response, which leaves the client waiting on an open
    // socket. Left unset, the join is sent.
    std::function<bool()> sendJoin;
    // The time is noted before the callback decides, and the lock is released by then, so a
    // callback may take its time without blocking times(). Refused upgrades are noted here too;
    // the refusing-server tests count on it.
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& r) override {
        {
            std::lock_guard lock(mutex);
            upgradeTimes.push_back(platform::dispatch::Clock::now());
        }
        return upgrade ? upgrade(r) : devserver::UpgradeDecision{};
    }
    bool onSessionStarted(const std::shared_ptr<SignalSession>&) override { return sendJoin ? sendJoin() : true; }
    // Returns a copy made under the lock, so a test can walk the list while further upgrades are
    // recorded.
    std::vector<double> times() {
        std::lock_guard lock(mutex);
        return upgradeTimes;
    }
    std::mutex mutex;
    std::vector<double> upgradeTimes;
};

// What the room does with a server leave that allows a reconnect.
struct LeaveHandler final : SignalClientDelegate {
    explicit LeaveHandler(std::weak_ptr<Engine> engine) : engine(std::move(engine)) {}
    // Only a leave that allows a reconnect touches the engine: it marks the next reconnect as
    // full, where a lost socket would otherwise lead to a quick one. Any other leave changes
    // nothing here.
    bool signalClientDidReceiveLeave(SignalClient&, bool canReconnect, pelorix::DisconnectReason) override {
        if (auto e = engine.lock(); e && canReconnect) {
            e->state().mutate([](State& s) { s.nextPreferredReconnectMode = ReconnectMode::full; });
        }
        return true;
    }
    // Weak, so the handler doesn't keep the engine alive once the fixture has dropped its harness.
    std::weak_ptr<Engine> engine;
};

class EngineE2E : public ::pelorix::testing::DevServerTest {
protected:
    // The base fixture is told not to start a server, because each test first picks the primary
    // transport, the media setting and often the hooks.
    EngineE2E() : DevServerTest(StartServer::inTest) {}
    // Hands out the same object that the tests hold, so a hook changed after the start still takes
    // effect.
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    // With media off the server makes no peer connections, so signalling works while no transport
    // can ever connect. May be called again after TearDown for another pass with other settings.
    void startServer(bool subscriberPrimary = true, bool media = true) {
        auto settings = serverSettings();
        settings.roomDefaults.subscriberPrimary = subscriberPrimary;
        settings.media = media;
        DevServerTest::startServer(settings);
    }
    // The engines go before the server, so none of them sees the server vanish and starts to
    // reconnect. Tests that loop over both primary transports call this at the end of each pass,
    // and gtest calls it once more after the last, so both steps have to bear a second run.
    void TearDown() override {
        engines.clear();
        DevServerTest::TearDown();
    }
    // The reference stays valid when further engines are added, since the vector holds pointers
    // and only those move when it grows. It ends with TearDown, so a looping test must ask for new
    // engines in each pass.
    EngineHarness& newEngine(ConnectivityListener* listener = nullptr) {
        engines.push_back(std::make_unique<EngineHarness>(listener));
        return *engines.back();
    }
    // Waits for the connect to finish, so engines connected in turn have their server sessions in
    // the same order. A failed ASSERT in here leaves only this helper; the test body goes on.
    void connect(EngineHarness& h, const std::string& identity) {
        auto error = failureOf(h.engine->connect(server->url(), token(identity)), kWait);
        ASSERT_EQ(error, nullptr) << errorText(error);
        ASSERT_EQ(h.connectionState().id(), "connected");
    }
    // Counts all upgrades since the server started, first connects and refused ones included, so
    // tests take the number beforehand and compare the difference.
    size_t upgrades() { return server->upgradeQueries().size(); }
    // The server drops packets for a participant whose subscriber channels are not open yet.
    void waitForSubscriberChannels(EngineHarness& h) {
        ASSERT_TRUE(waitUntil([&] { return h.engine->subscriberDC()->isOpen(); }, kWait));
        // An open channel on the client doesn't mean that the server sees its end open yet, so
        // both are awaited. This looks at every live session, not only that of h; ended sessions
        // and those without media are passed over, or a dropped socket would hold up the wait.
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& session : server->sessions()) {
                auto media = session->media();
                if (media && !session->hasEnded() && !media->subscriberChannelsOpen()) return false;
            }
            return true;
        }, kWait));
    }
    // Counts the messages that contain the text, not the occurrences within one. A shared
    // beginning therefore counts all its variants: "[reconnect] retry in 2.0 seconds, " matches
    // the line whatever number of tries it names.
    int count(const std::string& text) {
        int n = 0;
        for (const auto& m : logs.messages())
            if (m.find(text) != std::string::npos) ++n;
        return n;
    }

    // Lives as long as the fixture, so a count covers the whole test and not just the latest
    // reconnect.
    LogCapture logs;
    std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
    std::vector<std::unique_ptr<EngineHarness>> engines;
};

// --- Connect --------------------------------------------------------------------------------------

TEST_F(EngineE2E, ReachesConnectedWithEitherPrimaryTransport) {
    for (bool subscriberPrimary : {true, false}) {
        SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
        startServer(subscriberPrimary);
        auto& h = newEngine();
        connect(h, "alice");
        // One copy of the state, so that the checks below all describe the same moment.
        State s = h.engine->state().readCopy();
        EXPECT_EQ(h.engine->subscriberPrimary(), subscriberPrimary);
        // The publisher negotiates at connect only when it is primary.
        EXPECT_EQ(s.hasPublished, !subscriberPrimary);
        EXPECT_EQ(s.url, server->url());
        ASSERT_EQ(s.connectStopwatch.splits.size(), 2u);
        EXPECT_EQ(s.connectStopwatch.splits[0].label, "signal");
        EXPECT_EQ(s.connectStopwatch.splits[1].label, "engine");
        // The delegate may hear of the last change after the connect has already finished, so the
        // list is awaited before it is compared.
        ASSERT_TRUE(waitUntil([&] { return h.delegate->stateChanges().size() == 2; }));
        EXPECT_EQ(h.delegate->stateChanges(), (std::vector<std::string>{"connecting", "connected"}));
        EXPECT_FALSE(s.reconnectMode.has_value());
        // Ends this pass's engines and server, so the next pass begins with an empty list of
        // engines and a new server.
        TearDown();
    }
}

TEST_F(EngineE2E, UserPacketsTravelBetweenTwoEnginesBothWays) {
    startServer(true);
    auto& alice = newEngine();
    auto& bob = newEngine();
    connect(alice, "alice");
    connect(bob, "bob");
    waitForSubscriberChannels(alice);
    waitForSubscriberChannels(bob);
    // Session 0 is alice's and session 1 bob's, because her connect had finished before his began.
    const std::string aliceSid = server->sessions().at(0)->info().participantSid;
    const std::string bobSid = server->sessions().at(1)->info().participantSid;

    auto send = [](EngineHarness& from, const std::string& payload, Reliability reliability) {
        pelorix::UserPacket packet;
        packet.set_payload(payload);
        auto error = failureOf(from.engine->send(packet, reliability), kWait);
        EXPECT_EQ(error, nullptr) << errorText(error);
    };
    send(alice, "from alice", Reliability::reliable);
    ASSERT_TRUE(bob.delegate->waitFor("packet:from alice", kWait));
    send(bob, "from bob", Reliability::reliable);
    ASSERT_TRUE(alice.delegate->waitFor("packet:from bob", kWait));
    // The sender filled in only the payload, so the sid in the received packet was added on the
    // way and must name the sender, not the receiver.
    EXPECT_EQ(bob.delegate->packets().at(0).participant_sid(), aliceSid);
    EXPECT_EQ(alice.delegate->packets().at(0).participant_sid(), bobSid);
    // The lossy channel may drop a packet (no retransmits): one of a few arrives.
    bool arrived = false;
    // At most 20 sends with a wait of 0.5 s each, so a lossy channel that delivers nothing fails
    // the test after about 10 s.
    for (int i = 0; i < 20 && !arrived; ++i) {
        send(bob, "lossy from bob", Reliability::lossy);
        arrived = alice.delegate->waitFor("packet:lossy from bob", 0.5);
    }
    EXPECT_TRUE(arrived);
    // Sending asked the (secondary) publisher to negotiate.
    EXPECT_TRUE(alice.engine->state().get(&State::hasPublished));
}

TEST_F(EngineE2E, DataSentRightAfterConnectedTravelsBothWaysWithEitherPrimaryTransport) {
    // Publisher primary: connected before the publisher's channels are open, and the server's data
    // arrives on the subscriber connection's channels all the same. Subscriber primary: two sends
    // while the publisher is still negotiating both wait for it.
    for (bool subscriberPrimary : {false, true}) {
        SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
        startServer(subscriberPrimary);
        auto& alice = newEngine();
        auto& bob = newEngine();
        connect(alice, "alice");
        connect(bob, "bob");
        pelorix::UserPacket first, second;
        first.set_payload("first from alice");
        second.set_payload("second from alice");
        // Both sends are started before either is awaited; awaiting the first here would let the
        // negotiation finish, and the second would no longer overlap with it.
        auto sendingFirst = alice.engine->send(first, Reliability::reliable);
        auto sendingSecond = alice.engine->send(second, Reliability::reliable);
        // Compared as text, so that a failure prints which error came back.
        EXPECT_EQ(errorText(failureOf(sendingFirst, kWait)), "no error");
        EXPECT_EQ(errorText(failureOf(sendingSecond, kWait)), "no error");
        EXPECT_TRUE(bob.delegate->waitFor("packet:first from alice", kWait));
        EXPECT_TRUE(bob.delegate->waitFor("packet:second from alice", kWait));

        pelorix::UserPacket reply;
        reply.set_payload("from bob");
        EXPECT_EQ(errorText(failureOf(bob.engine->send(reply, Reliability::reliable), kWait)), "no error");
        EXPECT_TRUE(alice.delegate->waitFor("packet:from bob", kWait));
        TearDown();
    }
}

TEST_F(EngineE2E, ReconnectTriggersArrivingTogetherStartOneReconnect) {
    startServer(true);
    auto& alice = newEngine();
    connect(alice, "alice");
    const size_t before = upgrades();
    // The resumed socket opens only after every trigger has been made: none of them can come after
    // the reconnect has finished (that one would rightly start a reconnect of its own).
    hooks->upgrade = [](const devserver::UpgradeRequest& r) {
        // This test runs on the real clock: a resume is held for one second, a first connect not
        // at all.
        return devserver::UpgradeDecision{queryValue(r.query, "reconnect") == "1" ? 1.0 : 0.0};
    };

    constexpr int kTriggers = 8;
    std::atomic<int> entered{0};
    std::atomic<bool> go{false};
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. The elements are read after the threads have been joined.
    std::vector<Promise<void>> reconnects(kTriggers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTriggers; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // Raised before the call, not after it: startReconnect needs the state that is being
            // held below, and the holder waits for this counter, so counting afterwards would
            // leave each waiting for the other.
            ++entered;
            reconnects[i] = alice.engine->startReconnect();
        });
    }
    // The triggers are released while a write of the engine's state is held, so they all look at the
    // state once it ends, together.
    alice.engine->state().mutate([&](State&) {
        go = true;
        while (entered < kTriggers) std::this_thread::yield();
        // The counter shows only that a thread is about to call startReconnect. These yields give
        // all eight the time to reach the held state; they make the overlap likely, not certain.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    });
    for (auto& t : threads) t.join();

    int started = 0;
    // Each call must either carry the one reconnect to its end or be turned down because the state
    // was no longer connected. Any other error fails the test, even if the number of started ones
    // is right.
    for (auto& reconnect : reconnects) {
        auto error = failureOf(reconnect, kWait);
        if (!error) {
            ++started;
        } else {
            EXPECT_EQ(errorText(error), "EngineError.state Must be called with connected state");
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(alice.connectionState().isConnected());
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 1);
    EXPECT_EQ(upgrades(), before + 1);
    ASSERT_TRUE(waitUntil([&] { return alice.delegate->stateChanges().size() >= 4; }));
    EXPECT_EQ(alice.delegate->stateChanges(),
              (std::vector<std::string>{"connecting", "connected", "reconnecting", "connected"}));
}

TEST_F(EngineE2E, JoinResponseThatNeverComesFailsTheConnectAfterSevenSeconds) {
    ScopedManualClock clock;
    // The socket opens and the session starts, but the join is kept back, so the only thing left
    // to end the connect is its time-out.
    hooks->sendJoin = [] { return false; };
    startServer();
    auto& h = newEngine();
    Promise<void> connecting = h.engine->connect(server->url(), token("alice"));
    // The clock moves only once the engine is waiting for the join. It then stands at 6.9 s with
    // the connect still pending, and 0.1 s more makes the 7 s.
    ASSERT_TRUE(waitUntil([&] { return h.engine->signalClient()->state().joinResponseCompleter.isWaiting(); }));
    clock.advance(6.9);
    EXPECT_TRUE(connecting.isPending());
    clock.advance(0.1);
    EXPECT_EQ(errorText(failureOf(connecting)), "SignalClientError.timedOut failed to receive join response");
    // Two clean-ups are expected: one without a reason, and one with the time-out as its network
    // error. The failed promise alone doesn't show that the second has been made.
    ASSERT_TRUE(waitUntil([&] { return h.room->cleanUpCalls().size() == 2; }));
    auto calls = h.room->cleanUpCalls();
    EXPECT_FALSE(calls[0].reason.has_value());
    ASSERT_TRUE(calls[1].reason.has_value());
    EXPECT_EQ(calls[1].reason->kind(), DisconnectReason::Kind::networkError);
    EXPECT_EQ(errorText(calls[1].reason->error()), "SignalClientError.timedOut failed to receive join response");
    EXPECT_EQ(h.connectionState().id(), "disconnected(networkError)");
    // A failed connect leaves no url behind in the state.
    EXPECT_FALSE(h.engine->state().get(&State::url).has_value());
}

TEST_F(EngineE2E, PrimaryTransportThatNeverConnectsFailsTheConnectAfterTenSeconds) {
    ScopedManualClock clock;
    startServer(true, /*media=*/false);  // no peer connections on the server: nothing ever connects
    auto& h = newEngine();
    Promise<void> connecting = h.engine->connect(server->url(), token("alice"));
    // The join succeeds here, so the wait is for the next stage, the primary transport. Stepping
    // the clock earlier could miss its timer.
    ASSERT_TRUE(waitUntil([&] {
        return h.engine->state().read([](const State& s) { return s.primaryTransportConnectedCompleter.isWaiting(); });
    }));
    // The transport exists, so the failure below comes from its not connecting and not from its
    // absence.
    EXPECT_NE(h.engine->subscriber(), nullptr);
    clock.advance(9.9);
    EXPECT_TRUE(connecting.isPending());
    clock.advance(0.1);
    EXPECT_EQ(errorText(failureOf(connecting)), "TransportError.timedOut primary transport didn't connect");
    // The clean-up must also drop both transports, which may happen shortly after the promise has
    // failed.
    ASSERT_TRUE(waitUntil([&] { return h.engine->subscriber() == nullptr && h.engine->publisher() == nullptr; }));
    EXPECT_EQ(h.connectionState().id(), "disconnected(networkError)");
    EXPECT_EQ(h.room->cleanUpCalls().back().reason->kind(), DisconnectReason::Kind::networkError);
}

// --- Reconnect ------------------------------------------------------------------------------------

TEST_F(EngineE2E, DroppedSocketGivesAQuickReconnectWithSyncStateAndPublisherIceRestart) {
    startServer(true);
    auto& alice = newEngine();
    auto& bob = newEngine();
    connect(alice, "alice");
    connect(bob, "bob");
    waitForSubscriberChannels(bob);
    pelorix::UserPacket packet;
    packet.set_payload("before");
    ASSERT_EQ(failureOf(alice.engine->send(packet, Reliability::reliable), kWait), nullptr);  // the publisher is up
    ASSERT_TRUE(bob.delegate->waitFor("packet:before", kWait));
    // Forgets the connect's events, so the state changes compared below are those of the reconnect
    // alone.
    alice.delegate->clear();

    auto first = server->sessions().at(0);
    const size_t before = upgrades();
    first->drop();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence completed"); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return alice.connectionState().isConnected(); }));
    EXPECT_EQ(alice.delegate->stateChanges(), (std::vector<std::string>{"reconnecting", "connected"}));
    EXPECT_EQ(alice.engine->state().get(&State::reconnectMode), ReconnectMode::quick);
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 1);

    ASSERT_EQ(upgrades(), before + 1);
    EXPECT_EQ(queryValue(server->upgradeQueries().back(), "reconnect"), "1");
    auto resumed = server->sessions().back();
    // The same sid shows that the server carried on alice's participant; a fresh join would have
    // given her a new one.
    EXPECT_EQ(resumed->info().participantSid, first->info().participantSid);

    // The sync state: the subscriber's answer and the server's offer, nothing to (un)subscribe, the
    // publisher's channels. (The client is done once the frame is written; the server may still be
    // reading it.)
    ASSERT_TRUE(resumed->waitForRequest([](const SignalRequest& r) { return r.has_sync_state(); }, kWait));
    auto syncs = resumed->syncStates();
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].answer().type(), "answer");
    EXPECT_FALSE(syncs[0].answer().sdp().empty());
    EXPECT_EQ(syncs[0].offer().type(), "offer");
    EXPECT_FALSE(syncs[0].subscription().subscribe());
    EXPECT_EQ(syncs[0].subscription().track_sids_size(), 0);
    std::vector<std::string> labels;
    for (const auto& info : syncs[0].data_channels()) labels.push_back(info.label());
    // Sorted because the order in which the channels are listed doesn't matter.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"_lossy", "_reliable"}));
    // The publisher restarted ICE: a new offer reached the resumed session.
    EXPECT_TRUE(resumed->waitForRequest([](const SignalRequest& r) { return r.has_offer(); }, kWait).has_value());
    EXPECT_TRUE(logs.contains("[reconnect] waiting for publisher to connect..."));

    // Bob stayed connected throughout, so this packet shows that alice's resumed engine can still
    // send to a participant that did nothing about her reconnect.
    packet.set_payload("after");
    ASSERT_EQ(failureOf(alice.engine->send(packet, Reliability::reliable), kWait), nullptr);
    EXPECT_TRUE(bob.delegate->waitFor("packet:after", kWait));
}

TEST_F(EngineE2E, ServerLeaveThatAllowsAReconnectGivesAFullRejoin) {
    startServer(true);
    auto& h = newEngine();
    // Added before the connect and held by this test until its end. Without it nothing here would
    // turn the server's leave into a request for a full reconnect.
    auto leaveHandler = std::make_shared<LeaveHandler>(h.engine);
    h.engine->signalClient()->add(leaveHandler);
    connect(h, "alice");
    auto first = server->sessions().at(0);

    first->sendLeave(true);
    // The socket may be closed only after the leave has been handled. Closed earlier, its loss
    // could start a quick reconnect before the full mode was noted.
    ASSERT_TRUE(waitUntil([&] { return h.engine->state().get(&State::nextPreferredReconnectMode).has_value(); }));
    first->close(1000, "leave");
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence completed"); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return h.connectionState().isConnected(); }));
    EXPECT_EQ(count("[reconnect] starting FULL reconnect sequence..."), 1);
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 0);
    EXPECT_EQ(h.engine->state().get(&State::reconnectMode), ReconnectMode::full);
    // The full attempt cleaned up (keeping the session) and joined again.
    bool fullCleanUp = false;
    // Looks for a clean-up that is marked as a full reconnect and has no reason, which sets it
    // apart from one that ends the session. Its place in the list is left open.
    for (const auto& call : h.room->cleanUpCalls()) fullCleanUp |= call.isFullReconnect && !call.reason;
    EXPECT_TRUE(fullCleanUp);
    EXPECT_EQ(queryValue(server->upgradeQueries().back(), "reconnect"), "0");
    EXPECT_NE(h.engine->subscriber(), nullptr);
}

// A server that refuses at once: quick, quick, quick, then the full rejoin, 2.0 s apart after each
// failure (the retry log counting 3, 2 and 1 tries left); the rejoin, refused too, is made again
// every 2.0 s while its next start is within the time budget since the loss (a refused server is
// tried as long as a silent one); then the room is cleaned up with a network error.
TEST_F(EngineE2E, ServerRefusingEveryAttemptGivesQuickQuickQuickThenFullAttemptsTwoSecondsApartUntilTheBudgetThenANetworkErrorCleanUp) {
    ScopedManualClock clock;
    startServer(true);
    auto& h = newEngine();
    connect(h, "alice");
    server->refuseUpgrades([](const devserver::UpgradeRequest&) { return true; }, 503, "down for maintenance");
    // Taken after the connect, so it skips alice's first upgrade. It later indexes both the
    // server's queries and the hook's times, which works because each upgrade adds one entry to
    // both.
    const size_t before = hooks->times().size();

    // Quick attempts start at 0, 2 and 4 s after the loss; full ones at 6, 8, ... 36 s.
    const int quickAttempts = Engine::reconnectFurtherAttempts;
    // With 3 quick attempts, a delay of 2.0 s and a budget of 36.0 s this is (36 - 6) / 2 + 1 =
    // 16: the one at 6 s and 15 more up to 36 s. The + 1 counts the first rejoin itself.
    const int fullAttempts =
        static_cast<int>((Engine::reconnectTimeBudget - quickAttempts * Engine::reconnectRetryDelay) /
                         Engine::reconnectRetryDelay) + 1;
    ASSERT_GT(fullAttempts, 1);
    // The manual clock stands still until it is stepped, so the first attempt must carry exactly
    // this time.
    const double lossAt = platform::dispatch::Clock::now();
    server->sessions().at(0)->drop();
    // The 19 attempts have 18 pauses between them. Each step waits for that pause's log line,
    // which shows that the refusal has arrived and the retry is planned; a step made too early
    // would shift all later times.
    for (int retry = 1; retry < quickAttempts + fullAttempts; ++retry) {
        ASSERT_TRUE(waitUntil([&] { return count("[reconnect] retry in 2.0 seconds, ") == retry; }, kWait))
            << "retry " << retry;
        clock.advance(2.0);
    }
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence failed with error: "); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return h.connectionState().isDisconnected(); }));
    EXPECT_EQ(h.connectionState().id(), "disconnected(networkError)");
    EXPECT_EQ(count("[reconnect] retry in 2.0 seconds, 3 tries left..."), 1);
    EXPECT_EQ(count("[reconnect] retry in 2.0 seconds, 2 tries left..."), 1);
    EXPECT_EQ(count("[reconnect] retry in 2.0 seconds, 1 tries left..."), 1);
    // One line less than there are full attempts, since the last is followed by no retry: 15,
    // which with the three countdown lines above makes the 18 pauses.
    EXPECT_EQ(count("[reconnect] retry in 2.0 seconds, the rejoin reached no server, trying until 36.0 seconds "
                    "after the loss..."),
              fullAttempts - 1);
    // No attempt after the last one is due.
    clock.advance(2.0);
    // Two more delays pass, enough for a wrongly planned attempt to fall due before the upgrades
    // are counted.
    clock.advance(2.0);

    auto queries = server->upgradeQueries();
    std::vector<std::string> modes;
    for (size_t i = before; i < queries.size(); ++i) modes.push_back(queryValue(queries[i], "reconnect"));
    std::vector<std::string> expected(quickAttempts, "1");
    expected.insert(expected.end(), fullAttempts, "0");
    EXPECT_EQ(modes, expected);
    auto times = hooks->times();
    ASSERT_EQ(times.size(), before + quickAttempts + fullAttempts);
    EXPECT_DOUBLE_EQ(times[before], lossAt);
    for (size_t i = before + 1; i < times.size(); ++i) EXPECT_DOUBLE_EQ(times[i] - times[i - 1], 2.0);
    EXPECT_LE(times.back() - lossAt, Engine::reconnectTimeBudget);
    // Both sides of the limit: the last attempt at 36 s is still within the budget, and one more
    // at 38 s would be past it.
    EXPECT_GT(times.back() - lossAt + Engine::reconnectRetryDelay, Engine::reconnectTimeBudget);

    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), quickAttempts);
    EXPECT_EQ(count("[reconnect] starting FULL reconnect sequence..."), fullAttempts);
    auto calls = h.room->cleanUpCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().reason->kind(), DisconnectReason::Kind::networkError);
    // The closing clean-up ends the session, unlike those that the full attempts make on their way
    // to a rejoin.
    EXPECT_FALSE(calls.back().isFullReconnect);
}

// A server that refuses every connection for 8 s after the loss (restarting, say) and then accepts
// is joined again by the first rejoin after that, long before the time budget: the room is
// connected with a new session and both transports.
TEST_F(EngineE2E, ServerRefusingForAWhileIsJoinedAgainByTheFirstRejoinOnceItAccepts) {
    ScopedManualClock clock;
    startServer(true);
    auto& h = newEngine();
    connect(h, "alice");
    // Shared with the server's callback, which may outlive this test body, and atomic because the
    // server can read it while the test changes it.
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    server->refuseUpgrades([refusing](const devserver::UpgradeRequest&) { return refusing->load(); }, 503,
                           "restarting");
    const size_t before = hooks->times().size();
    const double lossAt = platform::dispatch::Clock::now();
    server->sessions().at(0)->drop();
    // Attempts at 0, 2, 4 (quick), 6 and 8 s (full) are refused.
    for (int retry = 1; retry <= 5; ++retry) {
        ASSERT_TRUE(waitUntil([&] { return count("[reconnect] retry in 2.0 seconds, ") == retry; }, kWait))
            << "retry " << retry;
        // Cleared after the fifth refusal and before the step that makes the sixth attempt due, so
        // exactly the attempts from 0 to 8 s are refused and the one at 10 s is let in.
        if (retry == 5) refusing->store(false);
        clock.advance(2.0);
    }
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence completed"); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return h.connectionState().isConnected(); }));
    EXPECT_FALSE(logs.contains("[reconnect] sequence failed with error: "));
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 3);
    EXPECT_EQ(count("[reconnect] starting FULL reconnect sequence..."), 3);
    auto times = hooks->times();
    ASSERT_EQ(times.size(), before + 6);
    // The last refusal came at 8 s and one delay of 2.0 s follows, so the rejoin is made at 10 s
    // and not at the end of the budget.
    EXPECT_DOUBLE_EQ(times.back() - lossAt, 10.0);
    EXPECT_EQ(queryValue(server->upgradeQueries().back(), "reconnect"), "0");
    EXPECT_NE(h.engine->publisher(), nullptr);
    EXPECT_NE(h.engine->subscriber(), nullptr);
    // Full attempts clean up without a reason, which is expected here. A clean-up for a network
    // error would mean that the engine gave up on the way.
    for (const auto& call : h.room->cleanUpCalls()) {
        if (call.reason) {
            EXPECT_NE(call.reason->kind(), DisconnectReason::Kind::networkError);
        }
    }
}

TEST_F(EngineE2E, AUserDisconnectDuringAReconnectEndsItWithReasonUserAndNoLaterAttemptRuns) {
    ScopedManualClock clock;
    startServer(true);
    auto& h = newEngine();
    connect(h, "alice");
    // The first attempt's socket hangs in the upgrade.
    hooks->upgrade = [](const devserver::UpgradeRequest&) { return devserver::UpgradeDecision{30.0, std::nullopt, {}}; };
    server->sessions().at(0)->drop();
    // The disconnect below has to fall into a running attempt, so the test waits for that attempt
    // to start. It can't finish by itself, as its upgrade is delayed by 30 s.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] starting QUICK reconnect sequence..."); }, kWait));

    // The room's disconnect.
    h.room->cleanUp(DisconnectReason::Kind::user, false).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence failed with error: "); }, kWait));
    // Steps past two retry delays, so that a retry planned in spite of the disconnect would show
    // up in the counts below.
    clock.advance(2.0);
    clock.advance(2.0);
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 1);
    EXPECT_EQ(count("[reconnect] retry in"), 0);
    EXPECT_EQ(h.connectionState().id(), "disconnected(user)");
    auto calls = h.room->cleanUpCalls();
    EXPECT_EQ(calls.back().reason->kind(), DisconnectReason::Kind::user);
}

// The user's disconnect while refused rejoins are being made again ends them: no later rejoin runs.
TEST_F(EngineE2E, AUserDisconnectWhileRefusedRejoinsAreMadeAgainEndsThem) {
    ScopedManualClock clock;
    startServer(true);
    auto& h = newEngine();
    connect(h, "alice");
    server->refuseUpgrades([](const devserver::UpgradeRequest&) { return true; }, 503, "down for maintenance");
    server->sessions().at(0)->drop();
    for (int retry = 1; retry <= 4; ++retry) {
        ASSERT_TRUE(waitUntil([&] { return count("[reconnect] retry in 2.0 seconds, ") == retry; }, kWait))
            << "retry " << retry;
        // Not stepped after the fourth refusal. The attempts at 0, 2 and 4 s were quick and the
        // one at 6 s full, so the rejoin due at 8 s is still waiting when the user disconnects.
        if (retry < 4) clock.advance(2.0);
    }
    ASSERT_EQ(count("[reconnect] starting FULL reconnect sequence..."), 1);
    ASSERT_TRUE(logs.contains("the rejoin reached no server"));

    h.room->cleanUp(DisconnectReason::Kind::user, false).wait(kWait);
    // Makes the waiting rejoin due. The sequence then ends with an error instead of trying again,
    // and the counts stay at one full attempt and four retries.
    clock.advance(2.0);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence failed with error: "); }, kWait));
    clock.advance(2.0);
    clock.advance(2.0);
    EXPECT_EQ(count("[reconnect] starting FULL reconnect sequence..."), 1);
    EXPECT_EQ(count("[reconnect] retry in"), 4);
    EXPECT_EQ(h.connectionState().id(), "disconnected(user)");
    // The last clean-up must still be the user's: a later one for a network error would hide from
    // the room why it was left.
    EXPECT_EQ(h.room->cleanUpCalls().back().reason->kind(), DisconnectReason::Kind::user);
}

TEST_F(EngineE2E, AnAttemptThatFallsDueAfterTheUserDisconnectedDoesNotRun) {
    ScopedManualClock clock;
    startServer(true);
    auto& h = newEngine();
    connect(h, "alice");
    server->refuseUpgrades([](const devserver::UpgradeRequest&) { return true; });
    server->sessions().at(0)->drop();
    // Unlike in the test of a hanging attempt, none is running when the user disconnects: the
    // first was refused and the second waits for its delay.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] retry in 2.0 seconds, 3 tries left..."); }, kWait));
    const size_t attempts = server->upgradeQueries().size();

    h.room->cleanUp(DisconnectReason::Kind::user, false).wait(kWait);
    clock.advance(2.0);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence failed with error: "); }, kWait));
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 1);
    // No new upgrade reached the server, so the attempt was stopped before it opened a socket and
    // not merely refused again.
    EXPECT_EQ(server->upgradeQueries().size(), attempts);
    EXPECT_EQ(h.connectionState().id(), "disconnected(user)");
    EXPECT_EQ(h.room->cleanUpCalls().back().reason->kind(), DisconnectReason::Kind::user);
}

TEST_F(EngineE2E, ANetworkSwitchGivesOneQuickReconnect) {
    using platform::network::InterfaceType;
    using platform::network::NWInterface;
    using platform::network::NWPath;
    using platform::network::NWPathMonitor;
    using platform::network::ScriptedPathSource;
    // Both paths built here are satisfied and have one interface of the same type and index, so
    // the interface's name is the only difference between them.
    auto path = [](std::string name) {
        NWPath p;
        p.status = NWPath::Status::satisfied;
        p.availableInterfaces.push_back(NWInterface{std::move(name), InterfaceType::wifi, 3});
        return p;
    };
    auto source = std::make_shared<ScriptedPathSource>(path("wlan0"));
    // Set before the listener is made, so that the listener starts out on the scripted path and
    // not on the machine's own network.
    NWPathMonitor::setSource(source);
    auto listener = ConnectivityListener::make();
    // The listener must have seen the first path before it changes. Otherwise the second could be
    // taken as the starting point, and there would be no switch to react to.
    ASSERT_TRUE(waitUntil([&] { return listener->hasConnectivity().has_value(); }));

    startServer(true);
    auto& h = newEngine(listener.get());
    connect(h, "alice");
    const size_t before = upgrades();
    source->setPath(path("wwan0"));
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[reconnect] sequence completed"); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return h.connectionState().isConnected(); }));
    // The server's socket was not dropped in this test, so the logged reason ties the reconnect to
    // the path change.
    EXPECT_TRUE(logs.contains("[reconnect] starting, reason: network path changed"));
    EXPECT_EQ(count("[reconnect] starting QUICK reconnect sequence..."), 1);
    EXPECT_EQ(upgrades(), before + 1);
    EXPECT_EQ(queryValue(server->upgradeQueries().back(), "reconnect"), "1");
    // The source was set through a static call and not on an object of this test, so it is taken
    // out again for whatever runs later in the same process.
    NWPathMonitor::setSource(nullptr);
}

}  // namespace
}  // namespace pelorix::sdk
