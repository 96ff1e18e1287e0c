// The signalling client against the development server over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Support/TrustStore.h"
#include "Pelorix/Support/WebSocket.h"
#include "devserver/DevServer.h"
#include "devserver/TestCertificate.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/LogCapture.h"
#include "support/EventLog.h"
#include "support/Wait.h"
#include "support/DevServerTest.h"
#include "support/PlainHttpServer.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::sdk {
namespace {

using devserver::DevServer;
using devserver::DevServerSettings;
using devserver::FrameEncoding;
using devserver::SignalSession;
using platform::dispatch::ScopedManualClock;
using testing::LogCapture;

constexpr double kWait = 10.0;

// Records the events it is given, in order, and lets a test wait for one with a bound.
class RecordingDelegate final : public SignalClientDelegate {
public:
    using SignalClientDelegate::signalClient;

    bool signalClient(SignalClient&, const SignalClient::State& s, const SignalClient::State&) override {
        record("state:" + s.connectionState.id());
        return true;
    }
    bool signalClient(SignalClient&, const JoinResponse& join) override {
        record("join:" + join.participant().identity());
        for (const auto& other : join.other_participants()) record("join-lists:" + other.identity());
        return true;
    }
    bool signalClient(SignalClient&, const std::vector<ParticipantInfo>& list) override {
        record("update:" + std::to_string(list.size()));
        return true;
    }
    bool signalClient(SignalClient&, const pelorix::Room& room) override {
        record("room:" + room.name());
        std::function<void()> hold;
        {
            std::lock_guard lock(holdMutex_);
            hold = std::exchange(holdOnRoom_, nullptr);
        }
        if (hold) hold();
        return true;
    }
    // Runs `hold` inside the handling of the next room update, on the notification queue.
    void holdNextRoomUpdate(std::function<void()> hold) {
        std::lock_guard lock(holdMutex_);
        holdOnRoom_ = std::move(hold);
    }
    bool signalClientDidUpdateToken(SignalClient&, const std::string&) override {
        record("token");
        return true;
    }
    bool signalClientDidReceiveLeave(SignalClient&, bool canReconnect, pelorix::DisconnectReason reason) override {
        record(std::string("leave:") + pelorix::DisconnectReason_Name(reason) + (canReconnect ? ":reconnect" : ""));
        return true;
    }

    ::testing::AssertionResult waitFor(const std::string& event, double seconds = kWait) {
        return log_.waitFor(event, seconds);
    }
    int indexOf(const std::string& event) {
        return log_.read([&](const std::vector<std::string>& events) {
            auto it = std::find(events.begin(), events.end(), event);
            return it == events.end() ? -1 : static_cast<int>(it - events.begin());
        });
    }
    int count(const std::string& event) { return static_cast<int>(log_.count(event)); }
    std::vector<std::string> events() { return log_.events(); }
    // The index of the first event that begins with `prefix`, or -1.
    int indexOfFirstStartingWith(const std::string& prefix) {
        auto all = events();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }

private:
    void record(std::string e) { log_.record(std::move(e)); }
    ::pelorix::testing::EventLog<> log_;
    std::mutex holdMutex_;
    std::function<void()> holdOnRoom_;
};

// Hooks whose behaviour each test sets.
struct ScriptedHooks final : devserver::ServerHooks {
    std::function<devserver::UpgradeDecision(const devserver::UpgradeRequest&)> upgrade;
    std::function<bool(const SignalRequest&)> swallow;
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& r) override {
        return upgrade ? upgrade(r) : devserver::UpgradeDecision{};
    }
    bool onRequest(const std::shared_ptr<SignalSession>&, const SignalRequest& r) override {
        return swallow && swallow(r);
    }
};

template <class T>
std::exception_ptr failureOf(const Promise<T>& p, double seconds = kWait) {
    try {
        p.wait(seconds);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <class E>
const E* as(const std::exception_ptr& e, std::unique_ptr<E>& holder) {
    try {
        std::rethrow_exception(e);
    } catch (const E& err) {
        holder = std::make_unique<E>(err);
    } catch (...) {
    }
    return holder.get();
}

using ::pelorix::testing::waitUntil;

class SignalClientE2E : public ::pelorix::testing::DevServerTest {
protected:
    SignalClientE2E() : DevServerTest(StartServer::inTest) {}
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    // Each test starts its server, with the fixture's secret unless its settings name one.
    void startServer(DevServerSettings settings = {}) {
        if (settings.tokenSecret.empty()) settings.tokenSecret = serverSettings().tokenSecret;
        DevServerTest::startServer(settings);
    }
    void SetUp() override {
        client = SignalClient::make();
        client->add(delegate);
    }
    void TearDown() override {
        client->cleanUp();
        DevServerTest::TearDown();
    }
    std::string token(const std::string& identity = "alice") { return server->tokens().issue(identity, "Alice", "room1"); }
    JoinResponse connectAndJoin() {
        client->connect(server->url(), token()).wait(kWait);
        EXPECT_TRUE(joined());
        return client->state().joinResponseCompleter.value().value_or(JoinResponse());
    }
    bool joined() {
        return waitUntil([&] { return client->state().joinResponseCompleter.value().has_value(); });
    }

    std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
    std::shared_ptr<SignalClient> client;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(SignalClientE2E, ConnectSendsTheQueryKeysInOrderAndReceivesTheJoin) {
    startServer();
    std::string tok = token();
    client->connect(server->url() + "/some/rtc", tok, ConnectOptions{}, std::nullopt, true).wait(kWait);
    ASSERT_TRUE(delegate->waitFor("join:alice"));
    ASSERT_TRUE(joined());

    auto queries = server->upgradeQueries();
    ASSERT_EQ(queries.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : queries[0]) keys.push_back(k);
    std::vector<std::string> order{"access_token", "protocol", "sdk", "version", "os", "os_version", "device_model",
                                   "network", "reconnect", "auto_subscribe", "adaptive_stream", "publish"};
    // Keys may be left out (device model, network, publish) but never reordered.
    size_t at = 0;
    for (const auto& k : keys) {
        while (at < order.size() && order[at] != k) ++at;
        ASSERT_LT(at, order.size()) << "key out of order or unknown: " << k;
    }
    EXPECT_EQ(queries[0][0], (std::pair<std::string, std::string>{"access_token", tok}));
    EXPECT_EQ(keys.front(), "access_token");
    EXPECT_NE(std::find(queries[0].begin(), queries[0].end(), std::pair<std::string, std::string>{"adaptive_stream", "1"}),
              queries[0].end());
    EXPECT_TRUE(client->connectionState().isConnected());
    EXPECT_EQ(client->state().joinResponseCompleter.value()->room().name(), "room1");
}

// A request made in one session that reaches the request queue only once the client has joined a
// new session (a full reconnect in between, the queue busy) was for the session before: it fails as
// not connected and the new session never receives it. A leave still goes out.
TEST_F(SignalClientE2E, ARequestMadeBeforeANewSessionsJoinIsNotSentInThatSession) {
    startServer();
    connectAndJoin();
    std::promise<void> gate;
    auto held = gate.get_future().share();
    client->requestQueue()->async([held] { held.wait(); });
    auto mute = client->sendMuteTrack("TR_before", true);
    auto offer = client->sendOffer(platform::webrtc::RTCSessionDescription(platform::webrtc::RTCSdpType::offer, "v=0\r\n"));
    client->connect(server->url(), token()).wait(kWait);
    ASSERT_TRUE(joined());
    auto leave = client->sendLeave();
    gate.set_value();
    for (const auto* request : {&mute, &offer}) {
        const auto error = failureOf(*request);
        ASSERT_TRUE(error) << "a request of the session before was sent";
        EXPECT_NE(errorDescription(error).find("Not connected"), std::string::npos) << errorDescription(error);
    }
    leave.wait(kWait);
    auto sessions = server->sessions();
    ASSERT_FALSE(sessions.empty());
    auto latest = sessions.back();
    ASSERT_TRUE(waitUntil([&] {
        auto requests = latest->requests();
        return !requests.empty() && requests.back().message_case() == SignalRequest::kLeave;
    })) << "the leave did not reach the new session";
    for (const auto& request : latest->requests()) {
        EXPECT_EQ(request.message_case(), SignalRequest::kLeave) << pelorix::textForm(request);
    }
}

TEST_F(SignalClientE2E, JoinSentRightAfterTheUpgradeIsNeverLost) {
    startServer();
    for (int i = 0; i < 15; ++i) {
        client->connect(server->url(), token()).wait(kWait);
        ASSERT_TRUE(joined()) << "attempt " << i;
    }
}

TEST_F(SignalClientE2E, ResponsesAfterTheJoinAreHeldUntilTheGateIsResumed) {
    startServer();
    LogCapture logs;
    connectAndJoin();
    ASSERT_TRUE(joined());
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session);
    SignalResponse update;
    update.mutable_update()->add_participants()->set_sid("PA_other");
    session->sendResponse(update);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Enqueueing response: "); }));
    EXPECT_EQ(delegate->indexOf("update:1"), -1);

    client->resumeResponseQueue().wait(kWait);
    ASSERT_TRUE(delegate->waitFor("update:1"));
    EXPECT_LT(delegate->indexOf("join:alice"), delegate->indexOf("update:1"));
    // The gate stays open afterwards.
    SignalResponse room;
    room.mutable_room_update()->mutable_room()->set_name("renamed");
    session->sendResponse(room, FrameEncoding::json);
    EXPECT_TRUE(delegate->waitFor("room:renamed"));
}

TEST_F(SignalClientE2E, AJoinResponseRepeatedAfterTheGateOpenedHoldsNothingBack) {
    startServer();
    connectAndJoin();
    ASSERT_TRUE(joined());
    client->resumeResponseQueue().wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session);
    LogCapture logs;

    auto again = session->joinResponse();
    again.mutable_join()->set_ping_interval(7);
    again.mutable_join()->set_ping_timeout(9);
    session->sendResponse(again);
    SignalResponse room;
    room.mutable_room_update()->mutable_room()->set_name("after the second join");
    session->sendResponse(room);
    // Handled at once: nobody opens the gate a second time on this connection.
    EXPECT_TRUE(delegate->waitFor("room:after the second join"));
    EXPECT_EQ(delegate->count("join:alice"), 2);
    EXPECT_FALSE(logs.contains("Enqueueing response: "));
    // The keep-alive restarted with the periods of the new response.
    EXPECT_TRUE(logs.contains("ping/pong starting with interval: 7, timeout: 9"));
}

// The participants already in the room reach the observers (the room builds them from the join
// response); what the session keeps of the response for the engine leaves them out, so a large
// room's list is not held a second time for the whole session.
TEST_F(SignalClientE2E, TheJoinResponsesParticipantsReachTheObserversAndAreNotKeptBeside) {
    startServer();
    auto bob = SignalClient::make();
    bob->connect(server->url(), token("bob")).wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return bob->state().joinResponseCompleter.value().has_value(); }));
    connectAndJoin();
    EXPECT_TRUE(delegate->waitFor("join-lists:bob"));
    const auto kept = client->state().joinResponseCompleter.value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->participant().identity(), "alice");
    EXPECT_EQ(kept->room().name(), "room1");
    EXPECT_EQ(kept->other_participants_size(), 0);
    bob->cleanUp();
}

TEST_F(SignalClientE2E, HeldResponsesAndLaterOnesReachTheHandlerInArrivalOrder) {
    startServer();
    LogCapture logs;
    connectAndJoin();
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session);
    auto send = [&](int i) {
        SignalResponse room;
        room.mutable_room_update()->mutable_room()->set_name("r" + std::to_string(i));
        session->sendResponse(room);
    };
    constexpr int kHeld = 100, kAll = 200;
    for (int i = 0; i < kHeld; ++i) send(i);
    ASSERT_TRUE(waitUntil([&] {
        int held = 0;
        for (const auto& m : logs.messages()) {
            held += m.find("Enqueueing response: ") != std::string::npos && m.find("room_update") != std::string::npos;
        }
        return held == kHeld;
    }));
    auto resumed = client->resumeResponseQueue();
    for (int i = kHeld; i < kAll; ++i) send(i);
    resumed.wait(kWait);
    ASSERT_TRUE(delegate->waitFor("room:r" + std::to_string(kAll - 1)));
    std::vector<std::string> rooms;
    for (const auto& e : delegate->events())
        if (e.rfind("room:", 0) == 0) rooms.push_back(e);
    std::vector<std::string> expected;
    for (int i = 0; i < kAll; ++i) expected.push_back("room:r" + std::to_string(i));
    EXPECT_EQ(rooms, expected);
}

TEST_F(SignalClientE2E, AFrameOverTheSizeLimitEndsTheConnectionWithAClearError) {
    startServer();
    connectAndJoin();
    client->resumeResponseQueue().wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session);
    // A large room's join response takes a few MiB: such a frame is read as usual.
    SignalResponse big;
    big.mutable_room_update()->mutable_room()->set_name("big");
    big.mutable_room_update()->mutable_room()->set_metadata(std::string(6 * 1024 * 1024, 'm'));
    session->sendResponse(big);
    ASSERT_TRUE(delegate->waitFor("room:big"));

    LogCapture logs(platform::logging::Level::error);
    session->sendRawFrame(std::string(WebSocket::maxMessageBytes + 1, '\x01'), false);
    EXPECT_TRUE(delegate->waitFor("state:disconnected(networkError)"));
    EXPECT_TRUE(logs.contains("Failed to receive a message larger than 8388608 bytes: refused"));
    EXPECT_TRUE(session->waitUntilEnded(kWait));
}

TEST_F(SignalClientE2E, MalformedFramesAreDroppedAndTheNextGoodFrameIsHandled) {
    startServer();
    connectAndJoin();
    ASSERT_TRUE(joined());
    client->resumeResponseQueue().wait(kWait);
    auto session = server->waitForSession(0, kWait);
    LogCapture logs(platform::logging::Level::warning);

    struct Bad {
        const char* name;
        std::string bytes;
        bool text;
    };
    std::vector<Bad> frames{
        {"binary garbage", std::string("\xff\xff\xff\x01", 4), false},
        {"truncated field", std::string("\x0a\x05\x01", 3), false},
        {"text that is not JSON", "not json", true},
        {"JSON with an unknown key", R"({"nosuchfield": 1})", true},
        {"JSON array", "[1,2]", true},
        {"empty binary frame (no member)", std::string(), false},
        {"JSON with a wrongly typed member", R"({"join": 5})", true},
        {"JSON with two members of the oneof", R"({"pong": "1", "refreshToken": "t"})", true},
    };
    int n = 0;
    for (const auto& bad : frames) {
        logs.clear();
        session->sendRawFrame(bad.bytes, bad.text);
        SignalResponse good;
        std::string name = "room" + std::to_string(++n);
        good.mutable_room_update()->mutable_room()->set_name(name);
        session->sendResponse(good, n % 2 ? FrameEncoding::binary : FrameEncoding::json);
        EXPECT_TRUE(delegate->waitFor("room:" + name)) << bad.name;
        EXPECT_TRUE(logs.contains("Failed to decode SignalResponse")) << bad.name;
    }
    EXPECT_TRUE(client->connectionState().isConnected());
}

TEST_F(SignalClientE2E, KeepAliveTimesOutWhenTheServerGoesSilent) {
    DevServerSettings settings;
    settings.pingInterval = 5;
    settings.pingTimeout = 15;
    // No peer connections at the server: the manual clock moves only once the process's queues are
    // idle, and nothing but the signalling runs.
    settings.media = false;
    startServer(settings);
    ScopedManualClock clock;
    LogCapture logs;
    connectAndJoin();
    ASSERT_TRUE(joined());
    auto session = server->waitForSession(0, kWait);
    session->setSilent(true);
    auto pings = [&] {
        int count = 0;
        for (const auto& r : session->requests()) count += r.has_ping();
        return count;
    };
    for (int i = 1; i <= 3; ++i) {
        clock.advance(5.0);
        ASSERT_TRUE(waitUntil([&] { return pings() == i; })) << "ping " << i;
        // The first ping's write completion arms the time-out; the server can read the ping before
        // the client's socket reports the write done, so wait for the time-out itself before the
        // clock moves on.
        ASSERT_TRUE(waitUntil([&] { return client->pingTimeoutArmed(); })) << "ping " << i;
    }
    clock.advance(4.9);
    EXPECT_TRUE(client->connectionState().isConnected());
    EXPECT_FALSE(logs.contains("ping/pong timed out"));
    clock.advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("ping/pong timed out"); }));
    EXPECT_TRUE(client->connectionState().isDisconnected());
    EXPECT_TRUE(session->waitUntilEnded(kWait));
}

// A clean-up that runs while the join response starts the keep-alive (here: on the response queue,
// at the keep-alive's start line) must not leave a ping timer running after it.
TEST_F(SignalClientE2E, ACleanUpWhileTheKeepAliveStartsLeavesNoPingTimerRunning) {
    DevServerSettings settings;
    settings.pingInterval = 5;
    settings.pingTimeout = 15;
    startServer(settings);
    LogCapture logs;
    logs.onceOn("ping/pong starting with interval: ", [&] { client->cleanUp(); });
    // The connect itself may report the clean-up when its continuation runs after it.
    failureOf(client->connect(server->url(), token()));
    // The join event is raised after the keep-alive has started (and the clean-up has run).
    ASSERT_TRUE(delegate->waitFor("join:alice"));
    ASSERT_TRUE(logs.contains("ping/pong starting with interval: 5, timeout: 15"));
    EXPECT_TRUE(client->connectionState().isDisconnected());
    EXPECT_FALSE(client->pingTimerRunning()) << "a ping timer outlived the clean-up";
    EXPECT_FALSE(client->pingTimeoutArmed());
}

TEST_F(SignalClientE2E, PongsKeepTheConnection) {
    DevServerSettings settings;
    settings.pingInterval = 5;
    settings.pingTimeout = 6;
    startServer(settings);
    ScopedManualClock clock;
    LogCapture logs;
    connectAndJoin();
    ASSERT_TRUE(joined());
    client->resumeResponseQueue().wait(kWait);
    for (int i = 1; i <= 5; ++i) {
        clock.advance(5.0);
        ASSERT_TRUE(waitUntil([&] {
            auto m = logs.messages();
            return std::count_if(m.begin(), m.end(), [](const std::string& s) {
                       return s.find("ping/pong received pong from server") != std::string::npos;
                   }) == i;
        })) << "pong " << i;
    }
    EXPECT_TRUE(client->connectionState().isConnected());
    EXPECT_FALSE(logs.contains("ping/pong timed out"));
}

struct RefusalCase {
    const char* name;
    std::function<std::string(DevServer&)> token;
    std::string text;
};

class SignalClientRefusal : public SignalClientE2E, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignalClientRefusal, FirstConnectFailsWithTheServersExactText) {
    startServer();
    auto error = failureOf(client->connect(server->url(), GetParam().token(*server)));
    ASSERT_TRUE(error);
    std::unique_ptr<SignalClientError> e;
    ASSERT_TRUE(as(error, e)) << errorDescription(error);
    EXPECT_EQ(e->kind(), SignalClientError::Kind::connect);
    EXPECT_EQ(e->message(), GetParam().text);
    EXPECT_EQ(client->state().connectionState, ConnectionState::disconnected());
    EXPECT_FALSE(client->state().reconnectMode.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SignalClientRefusal,
    ::testing::Values(
        RefusalCase{"missing", [](DevServer&) { return std::string(); }, devserver::TokenIssuer::missingText},
        RefusalCase{"forged",
                    [](DevServer&) { return devserver::TokenIssuer("another-secret").issue("mallory", "M", "room1"); },
                    devserver::TokenIssuer::signatureText},
        RefusalCase{"expired", [](DevServer& s) { return s.tokens().issue("alice", "A", "room1", -60); },
                    devserver::TokenIssuer::expiredText},
        RefusalCase{"garbage", [](DevServer&) { return std::string("abc"); }, devserver::TokenIssuer::malformedText}),
    [](const auto& info) { return std::string(info.param.name); });

// A web server that is not a media server answers both the upgrade and the validate request with
// its 13-line page: the connect error names its status and only the page's first line.
TEST_F(SignalClientE2E, AFirstConnectToAPlainWebServerFailsWithItsStatusAndOneLine) {
    startServer();
    testing::PlainHttpServer web;
    auto error = failureOf(client->connect(web.url(), token()));
    std::unique_ptr<SignalClientError> e;
    ASSERT_TRUE(as(error, e)) << errorDescription(error);
    EXPECT_EQ(e->kind(), SignalClientError::Kind::connect);
    EXPECT_EQ(e->message(), "HTTP 404 Not Found: <!DOCTYPE HTML>");
    EXPECT_EQ(web.requests(), 2);  // the upgrade, then the validate request
}

TEST_F(SignalClientE2E, ReconnectRefusalFailsWithTheSocketErrorWithoutValidating) {
    startServer();
    LogCapture logs;
    auto error = failureOf(client->connect(server->url(), "bad", std::nullopt, ReconnectMode::full));
    std::unique_ptr<NetworkError> e;
    ASSERT_TRUE(as(error, e)) << errorDescription(error);
    EXPECT_EQ(e->message(), "WebSocket disconnected");
    EXPECT_FALSE(logs.contains("Validating with url: "));
}

TEST_F(SignalClientE2E, RequestsHeldDuringAQuickReconnectAreFlushedAfterInTheOrderTheyWereMade) {
    startServer();
    connectAndJoin();
    ASSERT_TRUE(joined());
    hooks->upgrade = [](const devserver::UpgradeRequest&) { return devserver::UpgradeDecision{1.0, std::nullopt, {}}; };
    auto reconnect = client->connect(server->url(), token(), std::nullopt, ReconnectMode::quick);
    EXPECT_TRUE(client->connectionState().isReconnecting());
    auto mute = client->sendMuteTrack("TR_1", true);
    auto leave = client->sendLeave();
    mute.wait(kWait);  // held: resolves at once
    auto leaveError = failureOf(leave);
    std::unique_ptr<SignalClientError> e;
    ASSERT_TRUE(as(leaveError, e));
    EXPECT_EQ(e->message(), "Not connected");

    reconnect.wait(kWait);
    auto session = server->waitForSession(1, kWait);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->info().query[std::size_t(0)].first, "access_token");
    auto reconnectFlag = std::find(session->info().query.begin(), session->info().query.end(),
                                   std::pair<std::string, std::string>{"reconnect", "1"});
    EXPECT_NE(reconnectFlag, session->info().query.end());
    // The held mute stays held until the flush, and what is asked now goes behind it: the unmute
    // made after the socket came back never overtakes the mute made before (the server would end
    // with the track muted).
    client->sendMuteTrack("TR_1", false).wait(kWait);
    client->sendUpdateSubscription("PA_marker", "TR_marker", true).wait(kWait);
    auto heard = [&] {
        std::vector<std::string> out;
        for (const auto& r : session->requests()) {
            if (r.has_mute()) out.push_back(std::string("mute:") + (r.mute().muted() ? "on" : "off"));
            if (r.has_subscription()) out.push_back("subscription");
        }
        return out;
    };
    EXPECT_TRUE(heard().empty()) << ::testing::PrintToString(heard());
    client->sendQueuedRequests().wait(kWait);
    ASSERT_TRUE(session->waitForRequest([](const SignalRequest& r) { return r.has_subscription(); }, kWait));
    EXPECT_EQ(heard(), (std::vector<std::string>{"mute:on", "mute:off", "subscription"}));
    // Once flushed, a request goes out at once again.
    client->sendMuteTrack("TR_1", true).wait(kWait);
    EXPECT_TRUE(waitUntil([&] { return heard().size() == 4; }));
}

TEST_F(SignalClientE2E, AddTrackExchangeIsAnswered) {
    startServer();
    connectAndJoin();
    client->resumeResponseQueue().wait(kWait);
    auto result = client
                      ->sendAddTrack<int>("cid-1", "camera", pelorix::VIDEO, pelorix::CAMERA,
                                          [](AddTrackRequest& r) {
                                              r.set_width(640);
                                              r.set_height(360);
                                              return 42;
                                          })
                      .wait(kWait);
    EXPECT_EQ(result.result, 42);
    EXPECT_EQ(result.trackInfo.name(), "camera");
    EXPECT_EQ(result.trackInfo.width(), 640u);
    EXPECT_FALSE(result.trackInfo.sid().empty());
}

TEST_F(SignalClientE2E, AddTrackExchangeTimesOutAfterTenSeconds) {
    startServer();
    hooks->swallow = [](const SignalRequest& r) { return r.has_add_track(); };
    ScopedManualClock clock;
    connectAndJoin();
    client->resumeResponseQueue().wait(kWait);
    auto exchange = client->sendAddTrack<int>("cid-2", "mic", pelorix::AUDIO, pelorix::MICROPHONE,
                                              [](AddTrackRequest&) { return 1; });
    auto session = server->waitForSession(0, kWait);
    ASSERT_TRUE(session->waitForRequest([](const SignalRequest& r) { return r.has_add_track(); }, kWait));
    clock.advance(9.9);
    EXPECT_TRUE(exchange.isPending());
    clock.advance(0.1);
    auto error = failureOf(exchange);
    std::unique_ptr<EngineError> e;
    ASSERT_TRUE(as(error, e)) << errorDescription(error);
    EXPECT_EQ(e->kind(), EngineError::Kind::timedOut);
    EXPECT_EQ(e->message(), "server didn't respond to addTrack request");
}

TEST_F(SignalClientE2E, NoLogLineCarriesTheAccessTokenOrARefreshedToken) {
    startServer();
    LogCapture logs;
    std::string tok = token();
    client->connect(server->url(), tok).wait(kWait);
    ASSERT_TRUE(joined());
    auto session = server->waitForSession(0, kWait);
    const std::string refreshed = "refreshed-secret-token-value";
    SignalResponse refresh;
    refresh.set_refresh_token(refreshed);
    session->sendResponse(refresh);  // held behind the join: logged as "Enqueueing response: "
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Enqueueing response: "); }));
    client->resumeResponseQueue().wait(kWait);
    ASSERT_TRUE(delegate->waitFor("token"));
    // A refused first connect logs its validate URL too.
    failureOf(client->connect(server->url(), tok + "x"));
    ASSERT_TRUE(logs.contains("Validating with url: "));
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find(tok), std::string::npos) << line;
        EXPECT_EQ(line.find(refreshed), std::string::npos) << line;
    }
}

TEST_F(SignalClientE2E, ASocketOfAnAbandonedAttemptCannotChangeTheState) {
    startServer();
    std::atomic<int> upgrades{0};
    hooks->upgrade = [&](const devserver::UpgradeRequest&) {
        // Only the first attempt is slow.
        return devserver::UpgradeDecision{upgrades++ == 0 ? 0.5 : 0.0, std::nullopt, {}};
    };
    auto first = client->connect(server->url(), token("first"));
    auto second = client->connect(server->url(), token("second"));
    second.wait(kWait);
    ASSERT_TRUE(delegate->waitFor("join:second"));
    EXPECT_TRUE(failureOf(first));
    // The slow upgrade has been answered by now; its socket must not have taken over.
    auto late = server->waitForSession(1, 1.5);
    if (late) {
        EXPECT_TRUE(late->waitUntilEnded(kWait));
    }
    EXPECT_TRUE(client->connectionState().isConnected());
    EXPECT_EQ(client->state().joinResponseCompleter.value()->participant().identity(), "second");
    EXPECT_EQ(delegate->count("join:first"), 0);
}

TEST_F(SignalClientE2E, CleanUpReachesASocketThatIsStillOpening) {
    startServer();
    hooks->upgrade = [](const devserver::UpgradeRequest&) { return devserver::UpgradeDecision{0.5, std::nullopt, {}}; };
    auto attempt = client->connect(server->url(), token());
    client->cleanUp();
    auto error = failureOf(attempt);
    std::unique_ptr<NetworkError> e;
    ASSERT_TRUE(as(error, e)) << errorDescription(error);
    auto late = server->waitForSession(0, 2.0);
    if (late) {
        EXPECT_TRUE(late->waitUntilEnded(kWait));
    }
    EXPECT_TRUE(client->connectionState().isDisconnected());
    EXPECT_EQ(delegate->count("join:alice"), 0);
}

// A leave begun just before a clean-up that has no reason of its own (a connect made at once after
// a disconnect cleans up so) reaches the server: the clean-up says it before it closes the socket,
// and the leave's send, which comes after the clean-up here, counts it as sent.
TEST_F(SignalClientE2E, ALeaveBegunBeforeACleanUpWithoutAReasonReachesTheServer) {
    startServer();
    LogCapture logs(LogLevel::debug);
    // The request queue is kept busy until the clean-up has run: a request made before the connect
    // finds the client not connected, and its log line holds the queue there.
    Promise<void> gate;
    logs.onceOn("not connected", [gate] { gate.wait(kWait); });
    client->sendMuteTrack("TR_none", true);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("not connected"); }));
    connectAndJoin();
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);

    auto leave = client->sendLeave();
    client->cleanUp();
    gate.fulfill();
    EXPECT_EQ(failureOf(leave), nullptr);
    auto said = session->waitForRequest([](const SignalRequest& r) { return r.has_leave(); }, kWait);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(said->leave().reason(), pelorix::CLIENT_INITIATED);
    EXPECT_FALSE(logs.contains("webSocket is nil"));
}

struct ServerEnd {
    const char* name;
    std::function<void(SignalSession&)> end;
    std::string messagePrefix;
};

class SignalClientServerEnd : public SignalClientE2E, public ::testing::WithParamInterface<ServerEnd> {};

TEST_P(SignalClientServerEnd, EndsTheConnectionWithANetworkError) {
    startServer();
    connectAndJoin();
    auto session = server->waitForSession(0, kWait);
    LogCapture logs;
    GetParam().end(*session);
    ASSERT_TRUE(waitUntil([&] { return client->connectionState().isDisconnected(); }));
    EXPECT_TRUE(logs.contains("reason: networkError(NetworkError.disconnected " + GetParam().messagePrefix)) << [&] {
        std::string all;
        for (auto& m : logs.messages()) all += m + "\n";
        return all;
    }();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SignalClientServerEnd,
    ::testing::Values(ServerEnd{"close", [](SignalSession& s) { s.close(1000, "bye"); },
                                "WebSocket did close with code: 1000 reason: bye"},
                      ServerEnd{"drop", [](SignalSession& s) { s.drop(); }, "WebSocket disconnected"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server closes the socket as soon as it has a leave, so the client's own clean-up and the
// socket's report of the close cross. Whichever comes second finds the socket disposed and does
// nothing: no "dispose can be called only once" warning, however the two interleave.
TEST_F(SignalClientE2E, ACleanUpCrossingTheServersCloseDisposesTheSocketOnce) {
    // No peer connections at the server: nothing runs in this process but the sockets.
    DevServerSettings settings;
    settings.media = false;
    startServer(settings);
    LogCapture logs(LogLevel::warning);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        client->connect(server->url(), token()).wait(kWait);
        auto session = server->waitForSession(static_cast<size_t>(round), kWait);
        ASSERT_NE(session, nullptr);
        std::thread closer([&] { session->close(1000, "leave"); });
        // Spread the client's clean-up over the moments around the close's arrival.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 20)));
        client->cleanUp();
        closer.join();
        ASSERT_TRUE(session->waitUntilEnded(kWait));
    }
    // Each socket hears of the close on a queue of its own, which the test cannot reach; with no
    // media and no peer connections in the process, its queues going idle means those reports have
    // all run (a late one is the one that would warn).
    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle(kWait));
    EXPECT_FALSE(logs.contains("dispose can be called only once"));
}

TEST_F(SignalClientE2E, SecureSocketVerifiesTheServerAgainstTheAddedAuthority) {
    auto cert = devserver::TestCertificate::make();
    DevServerSettings settings;
    settings.tls = devserver::TlsIdentity{cert.certificateChainPem, cert.privateKeyPem};
    startServer(settings);
    ASSERT_EQ(server->url().rfind("wss://", 0), 0u);

    // Not trusted yet: the handshake fails, and so does the https validate request.
    auto refused = failureOf(client->connect(server->url(), token()));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(server->sessions().empty());

    TrustStore::addCertificateAuthority(cert.authorityPem);
    struct Forget {
        ~Forget() { TrustStore::removeAddedCertificateAuthorities(); }
    } forget;
    client->connect(server->url(), token()).wait(kWait);
    EXPECT_TRUE(joined());
}

TEST_F(SignalClientE2E, SecureSocketRefusesACertificateForAnotherName) {
    auto cert = devserver::TestCertificate::make({"elsewhere.example"}, {"10.9.9.9"});
    DevServerSettings settings;
    settings.tls = devserver::TlsIdentity{cert.certificateChainPem, cert.privateKeyPem};
    startServer(settings);
    TrustStore::addCertificateAuthority(cert.authorityPem);
    struct Forget {
        ~Forget() { TrustStore::removeAddedCertificateAuthorities(); }
    } forget;
    EXPECT_TRUE(failureOf(client->connect(server->url(), token())));
    EXPECT_TRUE(server->sessions().empty());
}

// A ws:// URL given for a server that speaks TLS: the server drops the plain upgrade without an
// answer, and so the validate request. The connect fails with an error that says the server may
// expect TLS, not with the validate request's bare end of stream.
TEST_F(SignalClientE2E, APlainUrlForATlsServerFailsSayingTheServerMayExpectTls) {
    auto cert = devserver::TestCertificate::make();
    DevServerSettings settings;
    settings.tls = devserver::TlsIdentity{cert.certificateChainPem, cert.privateKeyPem};
    startServer(settings);
    ASSERT_EQ(server->url().rfind("wss://", 0), 0u);
    const std::string plainUrl = "ws://" + server->url().substr(6);

    auto error = failureOf(client->connect(plainUrl, token()));
    ASSERT_TRUE(error);
    const std::string text = errorDescription(error);
    EXPECT_NE(text.find("the server may expect TLS: a wss:// URL"), std::string::npos) << text;
    EXPECT_TRUE(server->sessions().empty());
}

// The TCP_NODELAY setting of this process's connected sockets whose peer is `port` on loopback
// (the client ends of connections to an in-process server), by file descriptor.
std::vector<int> noDelayOfSocketsTo(uint16_t port) {
    std::vector<int> settings;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        uint16_t peerPort = 0;
        if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        if (peerPort != port) continue;
        int value = -1;
        socklen_t size = sizeof(value);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) settings.push_back(value);
    }
    return settings;
}

// Signalling messages are small and must leave at once (an answer and then its candidates), not
// wait for the acknowledgement of the one before: the client's socket has Nagle's algorithm off,
// with and without TLS.
class SignalClientSocketOptions : public SignalClientE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SignalClientSocketOptions, SocketSendsSmallMessagesWithoutDelay) {
    const bool secure = GetParam();
    auto cert = devserver::TestCertificate::make();
    DevServerSettings settings;
    if (secure) settings.tls = devserver::TlsIdentity{cert.certificateChainPem, cert.privateKeyPem};
    startServer(settings);
    if (secure) TrustStore::addCertificateAuthority(cert.authorityPem);
    struct Forget {
        ~Forget() { TrustStore::removeAddedCertificateAuthorities(); }
    } forget;
    connectAndJoin();
    EXPECT_EQ(noDelayOfSocketsTo(server->port()), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Schemes, SignalClientSocketOptions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// The server named by an address literal (connected to at once) or by a name (looked up first).
struct ServerAddress {
    const char* name;
    const char* bindHost;
    bool byName;  // "localhost" in the URL instead of the address
};

class SignalClientServerAddress : public SignalClientE2E, public ::testing::WithParamInterface<ServerAddress> {};

TEST_P(SignalClientServerAddress, ConnectsAndReceivesTheJoin) {
    DevServerSettings settings;
    settings.host = GetParam().bindHost;
    startServer(settings);
    const std::string url = GetParam().byName ? "ws://localhost:" + std::to_string(server->port()) : server->url();
    client->connect(url, token()).wait(kWait);
    EXPECT_TRUE(joined());
    EXPECT_EQ(server->sessions().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SignalClientServerAddress,
                         ::testing::Values(ServerAddress{"Ipv4Literal", "127.0.0.1", false},
                                           ServerAddress{"Ipv6Literal", "::1", false},
                                           ServerAddress{"HostName", "127.0.0.1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that ends a session sends a leave and closes the socket at once. However far behind the
// client is in handling what came before (a backlog of responses, or responses held behind the gate
// until the transports are made), the leave reaches the observers before the state of the closed
// connection: a leave that came is always heard, and heard first.
enum class ClientBehind { backlog, heldBehindTheGate };

class SignalClientLeaveThenClose : public SignalClientE2E, public ::testing::WithParamInterface<ClientBehind> {};

TEST_P(SignalClientLeaveThenClose, TheLeaveReachesTheObserversBeforeTheClosedState) {
    startServer();
    LogCapture logs(LogLevel::debug);
    connectAndJoin();
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);
    const bool backlog = GetParam() == ClientBehind::backlog;
    auto socketClosed = [&] { return logs.contains("WebSocket did close with code: 1000"); };
    std::future<void> released;
    if (backlog) {
        client->resumeResponseQueue().wait(kWait);
        // The observers hear the first room update only once the socket has seen the close: the
        // backlog behind it (within the socket's read window) and the leave are then received and
        // still wait to be handled.
        auto held = std::make_shared<std::promise<void>>();
        released = held->get_future();
        delegate->holdNextRoomUpdate([socketClosed, held] {
            waitUntil(socketClosed, kWait);
            held->set_value();
        });
        SignalResponse room;
        room.mutable_room_update()->mutable_room()->set_name("backlog");
        for (int i = 0; i < 100; ++i) session->sendResponse(room);
    } else {
        SignalResponse room;
        room.mutable_room_update()->mutable_room()->set_name("held");
        session->sendResponse(room);
    }
    session->sendLeave(false, pelorix::DUPLICATE_IDENTITY);
    session->close(1000, "duplicate identity");
    if (backlog) {
        // The hold reads the log capture: it ends before the capture does, whatever comes next.
        ASSERT_EQ(released.wait_for(std::chrono::duration<double>(kWait + 5)), std::future_status::ready);
        EXPECT_TRUE(socketClosed()) << "the close was not read during the hold";
    } else {
        // The close has been taken in (ended the connection, or waits for the held responses)
        // before the transports would be ready and the gate opened.
        ASSERT_TRUE(waitUntil([&] {
            return socketClosed() && (client->connectionState().isDisconnected() ||
                                      logs.contains("the close waits until they are handled"));
        }));
        client->resumeResponseQueue().wait(kWait);
    }
    ASSERT_TRUE(waitUntil([&] { return client->connectionState().isDisconnected(); }));
    ASSERT_TRUE(delegate->waitFor("leave:DUPLICATE_IDENTITY")) << ::testing::PrintToString(delegate->events()) << [&] {
        std::string all;
        for (auto& m : logs.messages())
            if (m.find("pong") == std::string::npos) all += m + "\n";
        return all;
    }();
    const int leave = delegate->indexOf("leave:DUPLICATE_IDENTITY");
    // The connect's own clean-up comes first (no reason); the close's state carries its network
    // error. The client's state is set before its observers hear of it: wait for them to.
    const char* closedState = "state:disconnected(networkError";
    ASSERT_TRUE(waitUntil([&] { return delegate->indexOfFirstStartingWith(closedState) >= 0; }))
        << ::testing::PrintToString(delegate->events());
    const int closed = delegate->indexOfFirstStartingWith(closedState);
    EXPECT_LT(leave, closed) << ::testing::PrintToString(delegate->events());
    if (!backlog) {
        EXPECT_LT(delegate->indexOf("room:held"), leave);
    }
    EXPECT_FALSE(logs.contains("Not connected"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalClientLeaveThenClose,
                         ::testing::Values(ClientBehind::backlog, ClientBehind::heldBehindTheGate),
                         [](const auto& info) {
                             return info.param == ClientBehind::backlog ? "Backlog" : "HeldBehindTheGate";
                         });

// The same at the room: the session the server replaced gets a leave (DUPLICATE_IDENTITY, no
// reconnect) and its socket closes at once. The room ends with the leave's reason, and does not
// take the close for a lost network and resume.
ConnectOptions loopbackConnectOptions() {
    auto configuration = copyConfiguration(*pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    return ConnectOptions(true, configuration);
}

class RoomLeaveThenCloseE2E : public ::pelorix::testing::DevServerTest {
protected:
    std::string token(const std::string& identity) { return server->tokens().issue(identity, identity, "leave"); }
    void TearDown() override {
        if (room) {
            try {
                room->disconnect().wait(kWait);
            } catch (...) {
            }
        }
        DevServerTest::TearDown();
    }
    std::shared_ptr<testing::RecordingRoomDelegate> recorder = std::make_shared<testing::RecordingRoomDelegate>();
    std::shared_ptr<Room> room = Room::make(recorder, loopbackConnectOptions());
};

// What the connected room is busy with when the leave and the close arrive.
struct Backlog {
    const char* name;
    int count;
    SignalResponse message;
};

SignalResponse pongResponse() {
    SignalResponse r;
    r.set_pong(1);
    return r;
}

SignalResponse qualityResponse() {
    SignalResponse r;
    r.mutable_connection_quality()->add_updates()->set_participant_sid("PA_nobody");
    return r;
}

class RoomBusyWithALeaveThenClose : public RoomLeaveThenCloseE2E, public ::testing::WithParamInterface<Backlog> {};

TEST_P(RoomBusyWithALeaveThenClose, EndsWithTheLeavesReasonAndNoReconnect) {
    room->connect(server->url(), token("alice")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);
    LogCapture logs(LogLevel::trace);
    // The room's handling of a first update is held until the socket has seen the close: the
    // backlog, the leave and the close have all been received by then, and wait to be handled.
    // (The backlog stays within the socket's read window, so the close is read while it waits.)
    auto held = std::make_shared<std::promise<void>>();
    auto released = held->get_future();
    logs.onceOn("connectionQuality: ", [&logs, held] {
        waitUntil([&] { return logs.contains("WebSocket did close with code: 1000"); }, kWait);
        held->set_value();
    });
    session->sendResponse(qualityResponse());
    for (int i = 0; i < GetParam().count; ++i) session->sendResponse(GetParam().message);
    session->sendLeave(false, pelorix::DUPLICATE_IDENTITY);
    session->close(1000, "duplicate identity");
    // The hold refers to the log capture: it ends before the capture does, whatever comes next.
    ASSERT_EQ(released.wait_for(std::chrono::duration<double>(kWait + 5)), std::future_status::ready);
    EXPECT_TRUE(logs.contains("WebSocket did close with code: 1000")) << "the close was not read during the hold";

    ASSERT_TRUE(recorder->waitFor("state:disconnected(duplicateIdentity)<-connected", kWait))
        << ::testing::PrintToString(recorder->eventsStartingWith("state:"));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->eventsStartingWith("state:"),
              (std::vector<std::string>{"state:connecting<-disconnected(nil)", "state:connected<-connecting",
                                        "state:disconnected(duplicateIdentity)<-connected"}));
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::duplicateIdentity);
    EXPECT_EQ(logs.count("[reconnect] starting"), 0u);
    EXPECT_EQ(server->sessions().size(), 1u) << "the room came back to the server";
}

INSTANTIATE_TEST_SUITE_P(Backlogs, RoomBusyWithALeaveThenClose,
                         ::testing::Values(Backlog{"Pongs", 100, pongResponse()},
                                           Backlog{"ConnectionQualityUpdates", 100, qualityResponse()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A leave that comes a few milliseconds after the join, while the room is still connecting (the
// responses after the join are held until the transports are made), and the socket's close right
// behind it: the room ends with the leave's reason, whichever step of the connect it reaches.
class LeaveAfterTheJoin final : public devserver::ServerHooks {
public:
    explicit LeaveAfterTheJoin(int delayMs) : delayMs_(delayMs) {}
    ~LeaveAfterTheJoin() override {
        for (auto& t : threads_) t.join();
    }
    void onPhase(const std::shared_ptr<SignalSession>& session, devserver::SessionPhase phase) override {
        if (phase != devserver::SessionPhase::joined) return;
        std::lock_guard lock(mutex_);
        // The delay places the leave in time after the join (it waits for no result).
        threads_.emplace_back([session, delay = delayMs_] {
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            session->sendLeave(false, pelorix::DUPLICATE_IDENTITY);
            session->close(1000, "duplicate identity");
        });
    }

private:
    const int delayMs_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

class RoomLeaveWhileConnecting : public RoomLeaveThenCloseE2E, public ::testing::WithParamInterface<int> {};

TEST_P(RoomLeaveWhileConnecting, EndsWithTheLeavesReason) {
    auto hooks = std::make_shared<LeaveAfterTheJoin>(GetParam());
    server->setHooks(hooks);
    auto connect = room->connect(server->url(), token("alice"));
    ASSERT_TRUE(recorder->waitFor("state:connecting<-disconnected(nil)", kWait));
    ASSERT_TRUE(waitUntil([&] { return room->connectionState().isDisconnected(); }, kWait));
    failureOf(connect, kWait);
    ASSERT_TRUE(recorder->flush(*room));
    auto states = recorder->eventsStartingWith("state:");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().rfind("state:disconnected(duplicateIdentity)<-", 0), 0u) << ::testing::PrintToString(states);
    EXPECT_TRUE(std::none_of(states.begin(), states.end(),
                             [](const std::string& e) { return e.find("reconnecting") != std::string::npos; }))
        << ::testing::PrintToString(states);
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::duplicateIdentity);
    EXPECT_EQ(server->sessions().size(), 1u) << "the room came back to the server";
}

INSTANTIATE_TEST_SUITE_P(DelaysMs, RoomLeaveWhileConnecting, ::testing::Values(0, 1, 2, 3, 4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace pelorix::sdk
