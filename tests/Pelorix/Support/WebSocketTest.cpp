// The last message of a socket given up with closeAfterSending(), against a local WebSocket server
// on loopback: it reaches the server whatever the owner does with the socket afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Pelorix/Support/WebSocket.h"
#include "Pelorix/Types/Errors.h"
#include "support/EventLog.h"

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

}  // namespace
}  // namespace pelorix::sdk
