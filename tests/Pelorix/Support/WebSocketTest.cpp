// Against local WebSocket servers on loopback: the last message of a socket given up with
// closeAfterSending() reaches the server whatever the owner does with the socket afterwards, and a
// server's close ends the stream even when the server is gone before the client answers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Pelorix/Support/WebSocket.h"
#include "Pelorix/Types/Errors.h"
#include "support/EventLog.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr double kWait = 20.0;
constexpr int kRuns = 100;

// Takes upgrades on 127.0.0.1 and records, per connection in the order they were accepted, each
// message it reads ("<n>:<payload>") and the connection's end ("<n>:end").
class RecordingServer {
public:
    RecordingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RecordingServer() {
        io_.stop();
        thread_.join();
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    ::pelorix::testing::EventLog<>& log() { return log_; }

private:
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(tcp::socket socket, int index, RecordingServer& server)
            : ws(std::move(socket)), index(index), server(server) {}

        void start() {
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->record("end");
                self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                // A close frame, the socket's end without one, or the server's own time-out.
                if (ec) return self->record("end");
                self->record(beast::buffers_to_string(self->buffer.data()));
                self->buffer.consume(self->buffer.size());
                self->read();
            });
        }
        void record(const std::string& what) { server.log_.record(std::to_string(index) + ":" + what); }

        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        const int index;
        RecordingServer& server;
    };

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Connection>(std::move(socket), accepted_++, *this)->start();
            accept();
        });
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    int accepted_ = 0;  // only on the server's thread
    ::pelorix::testing::EventLog<> log_;
    std::thread thread_;
};

void spinFor(std::chrono::microseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// When the owner gives the socket up with the last message, and what it does with the socket next.
struct LastMessageCase {
    std::string name;
    enum class When { onOpen, whileOpening } when;
    enum class Then { nothing, cleanUp, release } then;
    std::chrono::microseconds delay{0};  // before the clean-up
};

class WebSocketLastMessageTest : public ::testing::TestWithParam<LastMessageCase> {};

// The owner's clean-up may follow its closeAfterSending() at once: a connect that opened just as
// the user left hands the socket over while its open callback is held up, and that callback then
// finds its attempt ended and cleans the socket up.
TEST_P(WebSocketLastMessageTest, ReachesTheServerBeforeTheSocketCloses) {
    const auto& c = GetParam();
    RecordingServer server;
    const auto afterGivingUp = [&c](const std::shared_ptr<WebSocket>& socket) {
        if (c.then != LastMessageCase::Then::cleanUp) return;
        spinFor(c.delay);
        socket->cleanUpIfConnected(std::nullopt, false);
    };

    int received = 0;
    for (int run = 0; run < kRuns; ++run) {
        WebSocket::OnOpen onOpen;
        if (c.when == LastMessageCase::When::onOpen) {
            onOpen = [&](const std::shared_ptr<WebSocket>& socket) {
                EXPECT_TRUE(socket->closeAfterSending("LEAVE"));
                afterGivingUp(socket);
            };
        }
        auto opening = WebSocket::open(server.url(), nullptr, nullptr, onOpen);
        if (c.when == LastMessageCase::When::whileOpening) {
            EXPECT_TRUE(opening.socket->closeAfterSending("LEAVE"));
            afterGivingUp(opening.socket);
        }
        if (c.then == LastMessageCase::Then::release) opening.socket.reset();
        // Given up in its open callback, before its connect promise was fulfilled: the promise
        // fails. (One given up "while opening" may have opened already, on a busy machine.)
        if (c.when == LastMessageCase::When::onOpen) {
            EXPECT_THROW(opening.promise.wait(kWait), NetworkError) << "run " << run;
        }

        const std::string prefix = std::to_string(run) + ":";
        ASSERT_TRUE(server.log().waitFor(prefix + "end", kWait)) << "run " << run;
        EXPECT_LE(server.log().count(prefix + "LEAVE"), 1u) << "run " << run;
        if (server.log().contains(prefix + "LEAVE")) ++received;
        EXPECT_TRUE(!opening.socket || opening.socket->isDisconnected());
    }
    EXPECT_EQ(received, kRuns) << "the server received the last message in " << received << " of " << kRuns
                               << " runs";
}

using When = LastMessageCase::When;
using Then = LastMessageCase::Then;
using std::chrono::microseconds;

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketLastMessageTest,
    ::testing::Values(LastMessageCase{"OnOpenNoCleanUp", When::onOpen, Then::nothing},
                      LastMessageCase{"OnOpenCleanUpAt0us", When::onOpen, Then::cleanUp, microseconds(0)},
                      LastMessageCase{"OnOpenCleanUpAt100us", When::onOpen, Then::cleanUp, microseconds(100)},
                      LastMessageCase{"OnOpenCleanUpAt1ms", When::onOpen, Then::cleanUp, microseconds(1000)},
                      LastMessageCase{"OnOpenCleanUpAt5ms", When::onOpen, Then::cleanUp, microseconds(5000)},
                      LastMessageCase{"WhileOpeningThenCleanUp", When::whileOpening, Then::cleanUp},
                      LastMessageCase{"WhileOpeningThenReleased", When::whileOpening, Then::release}),
    [](const auto& info) { return info.param.name; });

// A server that says its last message, closes with a close frame and goes away at once, without
// waiting for the client's answer to its close (a server shutting down past its deadline). The
// client is still busy with the message when the server goes: it then reads the close frame, and
// its answer and the teardown behind it meet a socket the server has closed. The stream ended
// with the server's close all the same: the owner learns of the close, with its code, and no
// receive failure is logged.
TEST(WebSocketPeerClose, AServerThatClosesAndGoesAwayBeforeTheAnswerEndsTheStreamWithItsClose) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::promise<void> serverGone;
    // Joined however the test ends.
    std::string serverError;
    std::jthread server([&] {
        try {
            pollfd pending{acceptor.native_handle(), POLLIN, 0};
            if (::poll(&pending, 1, static_cast<int>(kWait * 1000)) != 1) throw std::runtime_error("no connection");
            websocket::stream<tcp::socket> ws(acceptor.accept());
            ws.accept();
            ws.binary(true);
            ws.write(asio::buffer(std::string("LEAVE")));
            // A server's close frame (unmasked): code 1001 and its reason.
            const std::string reason = "server shutting down";
            std::string frame = {char(0x88), char(2 + reason.size()), char(1001 >> 8), char(1001 & 0xff)};
            asio::write(ws.next_layer(), asio::buffer(frame + reason));
            ws.next_layer().close();
        } catch (const std::exception& e) {
            serverError = e.what();
        }
        serverGone.set_value();
    });

    testing::LogCapture logs(platform::logging::Level::warning);
    ::pelorix::testing::EventLog<> events;
    auto gone = serverGone.get_future().share();
    auto opening = WebSocket::open(
                      url,
                      [&](const WebSocketMessage& message) {
                          events.record("message:" + message.payload);
                          // Busy with the message until the server has gone.
                          gone.wait_for(std::chrono::duration<double>(kWait));
                      },
                      [&](const std::optional<DisconnectReason>& reason) {
                          events.record("disconnect:" + (reason ? errorDescription(reason->error()) : "nil"));
                      });
    const auto isDisconnect = [](const std::string& e) { return e.rfind("disconnect:", 0) == 0; };
    ASSERT_TRUE(events.waitUntil([&](const auto& all) { return std::any_of(all.begin(), all.end(), isDisconnect); },
                                 kWait))
        << serverError;
    server.join();
    EXPECT_EQ(serverError, "");
    EXPECT_TRUE(events.contains("message:LEAVE"));
    std::vector<std::string> disconnects;
    for (const auto& e : events.events()) {
        if (isDisconnect(e)) disconnects.push_back(e);
    }
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_NE(disconnects[0].find("did close with code: 1001 reason: server shutting down"), std::string::npos)
        << disconnects[0];
    for (const auto& message : logs.messages()) ADD_FAILURE() << "logged: " << message;
    EXPECT_TRUE(opening.socket->isDisconnected());
}

// A server that says its last message and closes while the client is stopped (a loaded machine,
// a debugger) and goes away. When the client runs again its engine sends first (candidates
// gathered meanwhile): those writes fail, but they must not cost the client what the server said
// last. Before, the first failed write made the stream abort its read, so the leave and the
// close frame went unread and the server's close ended the client as a network failure.
TEST(WebSocketPeerClose, WritesAfterTheServerHasGoneLeaveItsLastMessageAndCloseToBeRead) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::promise<void> serverGone;
    std::string serverError;  // joined however the test ends
    std::jthread server([&] {
        try {
            pollfd pending{acceptor.native_handle(), POLLIN, 0};
            if (::poll(&pending, 1, static_cast<int>(kWait * 1000)) != 1) throw std::runtime_error("no connection");
            websocket::stream<tcp::socket> ws(acceptor.accept());
            ws.accept();
            ws.binary(true);
            ws.write(asio::buffer(std::string("HELLO")));
            ws.write(asio::buffer(std::string("LEAVE")));
            const std::string reason = "server shutting down";
            std::string frame = {char(0x88), char(2 + reason.size()), char(1001 >> 8), char(1001 & 0xff)};
            asio::write(ws.next_layer(), asio::buffer(frame + reason));
            ws.next_layer().close();
        } catch (const std::exception& e) {
            serverError = e.what();
        }
        serverGone.set_value();
    });

    testing::LogCapture logs(platform::logging::Level::warning);
    ::pelorix::testing::EventLog<> events;
    std::promise<void> proceed;
    auto resume = proceed.get_future().share();
    auto opening = WebSocket::open(
        url,
        [&](const WebSocketMessage& message) {
            events.record("message:" + message.payload);
            // The client is held up at its first message: nothing more is read meanwhile.
            if (message.payload == "HELLO") resume.wait_for(std::chrono::duration<double>(kWait));
        },
        [&](const std::optional<DisconnectReason>& reason) {
            events.record("disconnect:" + (reason ? errorDescription(reason->error()) : "nil"));
        });
    ASSERT_TRUE(events.waitUntil([](const auto& all) { return !all.empty(); }, kWait)) << serverError;
    ASSERT_EQ(serverGone.get_future().wait_for(std::chrono::duration<double>(kWait)), std::future_status::ready);
    server.join();
    ASSERT_EQ(serverError, "");
    // Two sends: on a socket that the server has closed the first write may still leave, and the
    // reset it draws fails the next one.
    for (const char* data : {"CANDIDATE-1", "CANDIDATE-2"}) {
        try {
            opening.socket->send(data).wait(kWait);
        } catch (...) {
        }
    }
    proceed.set_value();

    const auto isDisconnect = [](const std::string& e) { return e.rfind("disconnect:", 0) == 0; };
    ASSERT_TRUE(events.waitUntil([&](const auto& all) { return std::any_of(all.begin(), all.end(), isDisconnect); },
                                 kWait));
    EXPECT_TRUE(events.contains("message:LEAVE")) << ::testing::PrintToString(events.events());
    std::vector<std::string> disconnects;
    for (const auto& e : events.events()) {
        if (isDisconnect(e)) disconnects.push_back(e);
    }
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_NE(disconnects[0].find("did close with code: 1001 reason: server shutting down"), std::string::npos)
        << disconnects[0];
    for (const auto& message : logs.messages()) ADD_FAILURE() << "logged: " << message;
}

// An open connection ends once nothing has come from the peer for the idle limit, and what the peer
// sends keeps it open, control frames too: a server that only pings (as one pings a client that
// says nothing for long) keeps the connection for as long as it goes on; once the server falls
// silent the connection ends with a receive time-out after the limit.
TEST(WebSocketIdle, APeerThatOnlyPingsKeepsTheConnectionAndItsSilenceEndsIt) {
    constexpr double kIdle = 1.0;
    constexpr double kPinging = 4.0 * kIdle;
    WebSocket::setIdleTimeoutForTesting(kIdle);
    struct Restore {
        ~Restore() { WebSocket::setIdleTimeoutForTesting(0); }
    } restore;

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::atomic<bool> pinging{true};
    std::promise<void> release;
    auto released = release.get_future().share();
    std::string serverError;  // joined however the test ends
    std::jthread server([&] {
        try {
            pollfd pending{acceptor.native_handle(), POLLIN, 0};
            if (::poll(&pending, 1, static_cast<int>(kWait * 1000)) != 1) throw std::runtime_error("no connection");
            websocket::stream<tcp::socket> ws(acceptor.accept());
            ws.accept();
            while (pinging) {
                ws.ping({});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            released.wait_for(std::chrono::duration<double>(kWait));  // silent, the socket kept open
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });
    struct Release {
        std::atomic<bool>& pinging;
        std::promise<void>& release;
        ~Release() {
            pinging = false;
            release.set_value();
        }
    } releaseOnExit{pinging, release};

    ::pelorix::testing::EventLog<> events;
    auto opening = WebSocket::open(url, nullptr, [&](const std::optional<DisconnectReason>& reason) {
        events.record("disconnect:" + (reason ? errorDescription(reason->error()) : "nil"));
    });
    ASSERT_NO_THROW(opening.promise.wait(kWait)) << serverError;
    const auto ended = [](const auto& all) { return !all.empty(); };
    EXPECT_FALSE(events.waitUntil(ended, kPinging))
        << "closed as idle while the server pinged: " << ::testing::PrintToString(events.events());
    const auto silentFrom = std::chrono::steady_clock::now();
    pinging = false;
    ASSERT_TRUE(events.waitUntil(ended, kWait)) << "a silent server kept the connection";
    const double silence = std::chrono::duration<double>(std::chrono::steady_clock::now() - silentFrom).count();
    EXPECT_GE(silence, kIdle - 0.3) << "ended before the idle limit";
    const auto disconnect = events.events().front();
    EXPECT_NE(disconnect.find("timeout"), std::string::npos) << disconnect;
    EXPECT_TRUE(opening.socket->isDisconnected());
    EXPECT_EQ(serverError, "");
}

}  // namespace
}  // namespace pelorix::sdk
