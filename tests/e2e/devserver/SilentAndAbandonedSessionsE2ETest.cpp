// Signalling connections the development server must end on its own, over real sockets: a client
// that goes silent (its process stopped, its network gone: it neither writes nor reads) is given up
// once nothing has come from it for the ping time-out of its join response, and the others are told
// it left once the departure time-out has passed too, unless it resumes in time; a quiet client that
// still reads (as a resumed one, which pings no more) answers the server's pings and stays. An
// upgrade whose client hung up before the server got to it admits nobody, and a join response that
// cannot be delivered ends its session at once: the others hear nothing of it, neither a join nor a
// departure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/RecordingRoomDelegate.h"
#include "support/RoomMember.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ::pelorix::testing::waitUntil;

constexpr double kWait = 20.0;
const std::string kRoom = "room1";

// The periods the server announces, short so that the time-outs pass within a test. The room client
// pings every 2 s and waits 5 s for each pong: long enough for its transports to be set up on a
// loaded machine, as it handles no pong before that.
constexpr int32_t kPingInterval = 2;
constexpr int32_t kPingTimeout = 5;
constexpr double kDepartureTimeout = 3.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A signalling client played by the test over a real socket: the WebSocket upgrade of a join (or a
// resume), the join response read, and then only what the test makes it do. While it is not
// `reading()`, it neither writes nor reads, as a stopped process or a cut network; while reading,
// its socket answers the server's pings as any WebSocket client does, and it sends nothing itself.
class SocketClient {
public:
    SocketClient(uint16_t port, const std::string& token, bool resume) {
        tcp::resolver resolver(ioc_);
        beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake("127.0.0.1:" + std::to_string(port),
                      "/rtc?access_token=" + token + (resume ? "&reconnect=1" : ""));
        ws_.binary(true);
    }
    ~SocketClient() {
        beast::error_code ignored;
        // Ends a read under way on the reader's thread; the socket closes once that has returned.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (reader_.joinable()) reader_.join();
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    pelorix::JoinResponse readJoin() {
        for (;;) {
            beast::flat_buffer buffer;
            ws_.read(buffer);
            pelorix::SignalResponse response;
            if (response.ParseFromString(beast::buffers_to_string(buffer.data())) && response.has_join())
                return response.join();
        }
    }

    // Reads (and drops) whatever comes from here on, on a thread of its own, until the socket ends.
    void reading() {
        reader_ = std::thread([this] {
            beast::flat_buffer buffer;
            beast::error_code ec;
            while (!ec) {
                ws_.read(buffer, ec);
                buffer.consume(buffer.size());
            }
            ended_ = true;
        });
    }
    bool ended() const { return ended_; }

private:
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    std::thread reader_;
    std::atomic<bool> ended_{false};
};

// An upgrade written over a plain socket, which the client then closes, half (it still reads what
// comes) or whole.
class HangingUpClient {
public:
    HangingUpClient(uint16_t port, const std::string& token) : socket_(ioc_) {
        tcp::resolver resolver(ioc_);
        asio::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(port)));
        const std::string request = "GET /rtc?access_token=" + token +
                                    " HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" +
                                    std::to_string(port) +
                                    "\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        asio::write(socket_, asio::buffer(request));
    }
    // Nothing more to send: the server sees the end of the stream.
    void hangUpSending() { socket_.shutdown(tcp::socket::shutdown_send); }
    void close() { socket_.close(); }
    // Everything the server sends until it closes the connection (bounded by the server's own
    // time-outs).
    std::string readToEnd() {
        std::string all;
        beast::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(all), ec);
        return all;
    }

private:
    asio::io_context ioc_;
    tcp::socket socket_;
};

// Picks the upgrades of one token: holds their handshake once admitted, or delays them.
class UpgradeHooks final : public devserver::ServerHooks {
public:
    std::string token;
    double delaySeconds = 0;
    bool hold = false;

    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& request) override {
        devserver::UpgradeDecision decision;
        bool picked = false;
        for (const auto& [key, value] : request.query) picked = picked || (key == "access_token" && value == token);
        if (!picked) return decision;
        {
            std::lock_guard lock(mutex_);
            ++upgrades_;
        }
        ::pelorix::testing::events().notify();
        decision.delaySeconds = delaySeconds;
        if (hold) {
            decision.holdHandshake = [this](std::function<void()> proceed) {
                {
                    std::lock_guard lock(mutex_);
                    proceed_ = std::move(proceed);
                }
                ::pelorix::testing::events().notify();
            };
        }
        return decision;
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return proceed_ != nullptr;
    }
    int upgrades() {
        std::lock_guard lock(mutex_);
        return upgrades_;
    }
    // Lets a held handshake go on (also at the end of a failed test).
    void release() {
        std::function<void()> proceed;
        {
            std::lock_guard lock(mutex_);
            proceed = std::move(proceed_);
        }
        if (proceed) proceed();
    }

private:
    std::mutex mutex_;
    std::function<void()> proceed_;
    int upgrades_ = 0;
};

class SilentAndAbandonedSessionsE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        settings.pingInterval = kPingInterval;
        settings.pingTimeout = kPingTimeout;
        settings.departureTimeout = kDepartureTimeout;
        return settings;
    }
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    void TearDown() override {
        hooks->release();
        clients.clear();
        bob.reset();
        DevServerTest::TearDown();
    }

    // Bob, a room client, in the room first: he hears of everyone who comes and goes.
    void bobJoins() {
        bob = std::make_unique<::pelorix::testing::RoomMember>();
        bob->room->connect(url(), token("bob")).wait(kWait);
    }
    // Everything the server told bob before now has reached his room's observer.
    ::testing::AssertionResult bobHasHeardAll() {
        const std::string marker = "barrier-" + std::to_string(++barriers_);
        if (!server->setRoomMetadata(kRoom, marker)) return ::testing::AssertionFailure() << "no room " << kRoom;
        return bob->recorder->waitFor("metadata:" + marker, kWait);
    }
    SocketClient& joinOverASocket(const std::string& identity, bool resume = false) {
        return *clients.emplace_back(std::make_unique<SocketClient>(server->port(), token(identity), resume));
    }
    std::shared_ptr<devserver::SignalSession> sessionOf(const std::string& identity, size_t nth = 0) const {
        size_t seen = 0;
        for (const auto& s : server->sessions()) {
            if (s->info().identity == identity && seen++ == nth) return s;
        }
        return nullptr;
    }
    bool inRoom(const std::string& identity) const {
        for (const auto& p : server->rooms().participants(kRoom)) {
            if (p.identity() == identity) return true;
        }
        return false;
    }

    std::shared_ptr<UpgradeHooks> hooks = std::make_shared<UpgradeHooks>();
    std::unique_ptr<::pelorix::testing::RoomMember> bob;
    std::vector<std::unique_ptr<SocketClient>> clients;

private:
    int barriers_ = 0;
};

// Alice joins and then neither writes nor reads. The server gives her connection up once the ping
// time-out has passed without a word (not before), and bob hears that she left once the departure
// time-out has passed too.
TEST_F(SilentAndAbandonedSessionsE2ETest, ASilentClientIsGivenUpAfterThePingTimeoutAndLeavesAfterTheDeparture) {
    bobJoins();
    const auto start = Clock::now();  // the server hears alice last after this
    auto& alice = joinOverASocket("alice");
    const std::string aliceSid = alice.readJoin().participant().sid();
    ASSERT_TRUE(bob->recorder->waitFor("join:" + aliceSid, kWait));

    auto session = sessionOf("alice");
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitUntilEnded(kPingTimeout + kWait)) << "the silent connection was never given up";
    const double ended = secondsSince(start);
    EXPECT_GE(ended, kPingTimeout) << "given up before the ping time-out it was announced";

    ASSERT_TRUE(bob->recorder->waitFor("leave:" + aliceSid, kDepartureTimeout + kWait));
    const double left = secondsSince(start);
    EXPECT_GE(left - ended, kDepartureTimeout - 0.5) << "told gone before the departure time-out";
    // What a user sees: gone within the two time-outs and 2 s (on a loaded machine, a little more).
    EXPECT_LT(left, kPingTimeout + kDepartureTimeout + 2.0 + 3.0) << "alice left after " << left << " s";
    EXPECT_FALSE(inRoom("alice"));
    EXPECT_TRUE(bob->remoteSids().empty());
}

// A client that says nothing but still reads answers the server's pings with its socket: however
// long it stays quiet, it stays in the room. A resumed client is such a one: it pings no more.
TEST_F(SilentAndAbandonedSessionsE2ETest, AQuietClientThatStillReadsStays) {
    bobJoins();
    auto& alice = joinOverASocket("alice");
    const std::string aliceSid = alice.readJoin().participant().sid();
    alice.reading();
    auto session = sessionOf("alice");
    ASSERT_NE(session, nullptr);

    EXPECT_FALSE(session->waitUntilEnded(2.0 * kPingTimeout + 1.0)) << "a quiet client that answers was given up";
    EXPECT_FALSE(alice.ended());
    EXPECT_TRUE(inRoom("alice"));
    ASSERT_TRUE(bobHasHeardAll());
    EXPECT_EQ(bob->recorder->count("leave:" + aliceSid), 0u);
    EXPECT_EQ(bob->remoteSids(), std::set<std::string>{aliceSid});
}

// Given up for its silence, the participant may still resume within the departure time-out, and
// then stays: the others never hear that it left.
TEST_F(SilentAndAbandonedSessionsE2ETest, AClientGivenUpForItsSilenceThatResumesInTimeStays) {
    bobJoins();
    auto& alice = joinOverASocket("alice");
    const std::string aliceSid = alice.readJoin().participant().sid();
    ASSERT_TRUE(bob->recorder->waitFor("join:" + aliceSid, kWait));
    auto first = sessionOf("alice");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->waitUntilEnded(kPingTimeout + kWait));
    const auto givenUp = Clock::now();

    auto& back = joinOverASocket("alice", true);
    back.reading();
    ASSERT_LT(secondsSince(givenUp), kDepartureTimeout) << "the resume came too late to prove anything";
    ASSERT_TRUE(waitUntil([&] { return sessionOf("alice", 1) != nullptr; }, kWait));
    auto resumed = sessionOf("alice", 1);
    EXPECT_TRUE(resumed->joinSnapshot().resumed);
    EXPECT_EQ(resumed->info().participantSid, aliceSid);

    // Past the departure time-out of the first connection, and past a ping time-out of the second.
    EXPECT_FALSE(bob->recorder->waitFor("leave:" + aliceSid, kDepartureTimeout + kPingTimeout + 1.0));
    EXPECT_FALSE(resumed->hasEnded());
    EXPECT_TRUE(inRoom("alice"));
    EXPECT_EQ(bob->remoteSids(), std::set<std::string>{aliceSid});
}

// The client gives up on its upgrade (it closes its socket) before the server has taken it, as while
// the server is stopped: the server, getting to it later, admits nobody and answers nothing.
TEST_F(SilentAndAbandonedSessionsE2ETest, AnUpgradeWhoseClientHungUpBeforeTheServerTookItAdmitsNobody) {
    bobJoins();
    hooks->token = token("pia");
    hooks->delaySeconds = 1.0;
    HangingUpClient pia(server->port(), hooks->token);
    ASSERT_TRUE(waitUntil([&] { return hooks->upgrades() == 1; }, kWait));
    pia.hangUpSending();
    // The server closes the connection once it has got to the upgrade.
    EXPECT_EQ(pia.readToEnd(), "") << "the server answered an upgrade whose client had hung up";

    EXPECT_FALSE(inRoom("pia"));
    EXPECT_EQ(sessionOf("pia"), nullptr);
    ASSERT_TRUE(bobHasHeardAll());
    EXPECT_TRUE(bob->recorder->eventsStartingWith("join:").empty())
        << ::testing::PrintToString(bob->recorder->events());
    EXPECT_TRUE(bob->remoteSids().empty());
}

// The server has admitted the join, and its client closes the socket before the join response goes
// out: the session ends at once, without a departure time-out to wait (its client never had a
// session to resume), and bob hears nothing of it.
TEST_F(SilentAndAbandonedSessionsE2ETest, AJoinResponseThatCannotBeDeliveredEndsItsSessionAtOnce) {
    // Far beyond the waits below: only a session ended at once is gone in time.
    auto settings = serverSettings();
    settings.departureTimeout = 600;
    startServer(settings);
    bobJoins();
    hooks->token = token("pia");
    hooks->hold = true;
    HangingUpClient pia(server->port(), hooks->token);
    ASSERT_TRUE(waitUntil([&] { return hooks->held(); }, kWait));
    ASSERT_TRUE(inRoom("pia")) << "the join is admitted before its handshake";
    pia.close();
    hooks->release();

    ASSERT_TRUE(waitUntil([&] { return sessionOf("pia") != nullptr; }, kWait));
    EXPECT_TRUE(sessionOf("pia")->waitUntilEnded(kWait));
    EXPECT_TRUE(waitUntil([&] { return !inRoom("pia"); }, 5.0)) << "kept for a resume its client cannot make";
    ASSERT_TRUE(bobHasHeardAll());
    EXPECT_TRUE(bob->recorder->eventsStartingWith("join:").empty())
        << ::testing::PrintToString(bob->recorder->events());
    EXPECT_TRUE(bob->recorder->eventsStartingWith("leave:").empty())
        << ::testing::PrintToString(bob->recorder->events());
    EXPECT_TRUE(bob->remoteSids().empty());
}

}  // namespace
}  // namespace pelorix::sdk
