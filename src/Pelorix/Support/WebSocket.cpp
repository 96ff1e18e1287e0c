#include "Pelorix/Support/WebSocket.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <sstream>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Pelorix/Support/NetworkIO.h"
#include "Pelorix/Support/Stopwatch.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/QueueCheck.h"

namespace pelorix::sdk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::exception_ptr systemError(const beast::error_code& ec, const std::string& what = {}) {
    return std::make_exception_ptr(std::system_error(ec, what));
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::string reasonText(const std::optional<DisconnectReason>& reason) {
    if (!reason) return "nil";
    std::string text(reason->caseName());
    if (reason->error()) text += "(" + errorDescription(reason->error()) + ")";
    return text;
}

// The TCP stream under the WebSocket. A connection that ends (the peer's close frame, a frame that
// breaks the protocol, our own close once the peer has answered it) is torn down at once: the
// socket closes without waiting for the peer to close its end first, which a peer may never do,
// and the end is reported as soon as the closing frames have been exchanged.
struct PromptTcpStream : beast::tcp_stream {
    using beast::tcp_stream::tcp_stream;
};

void closeAtOnce(PromptTcpStream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

// The stream's teardown, found by argument-dependent lookup in place of Beast's own.
template <class TeardownHandler>
void async_teardown(beast::role_type, PromptTcpStream& stream, TeardownHandler&& handler) {
    closeAtOnce(stream);
    asio::post(stream.get_executor(), [handler = std::forward<TeardownHandler>(handler)]() mutable {
        std::move(handler)(beast::error_code{});
    });
}

// Over TLS the same, without waiting for the peer's answer to our close_notify either.
template <class TeardownHandler>
void async_teardown(beast::role_type, beast::ssl_stream<PromptTcpStream>& stream, TeardownHandler&& handler) {
    closeAtOnce(stream.next_layer());
    asio::post(stream.get_executor(), [handler = std::forward<TeardownHandler>(handler)]() mutable {
        std::move(handler)(beast::error_code{});
    });
}

// Events of a connection, as the connection reports them to its owner's delegate queue.
struct ConnectionEvents {
    std::function<void()> opened;
    std::function<void(WebSocketMessage, std::function<void()> readNext)> received;
    std::function<void(int code, std::string reason)> closed;
    std::function<void(std::exception_ptr)> failed;
};

}  // namespace

// The Beast stream of one socket and its I/O state. Every member below runs on `strand`.
struct WebSocket::Connection : std::enable_shared_from_this<WebSocket::Connection> {
    virtual ~Connection() = default;
    virtual void open(net::Endpoint endpoint) = 0;
    virtual void write(std::string data, std::function<void(std::exception_ptr)> done) = 0;
    // Closes after the writes handed over before it have gone out (within closeTimeout); closes at
    // once when there are none. Does nothing once closeAfterWriting() was called: that connection
    // ends itself.
    virtual void close() = 0;
    // Writes `data` after the writes handed over before it, then closes; a connection still opening
    // does so once it has opened. Nothing closes it before that write but its own end: the open
    // failing or timing out (openTimeout), the peer closing, or closeTimeout passing.
    virtual void closeAfterWriting(std::string data) = 0;
    // Reads the next frame; started by the connection once it is open, then by the owner after each
    // message it was handed.
    virtual void readNext() = 0;
};

namespace {

template <class Stream>
class ConnectionImpl final : public WebSocket::Connection {
public:
    ConnectionImpl(ConnectionEvents events, std::shared_ptr<asio::ssl::context> tls)
        : strand_(asio::make_strand(net::ioContext())),
          resolver_(strand_),
          openTimer_(strand_),
          lifeTimer_(strand_),
          closeTimer_(strand_),
          idleTimer_(strand_),
          tls_(std::move(tls)),
          events_(std::move(events)) {
        if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<PromptTcpStream>>>) {
            ws_.emplace(strand_, *tls_);
        } else {
            ws_.emplace(strand_);
        }
    }

    void open(net::Endpoint endpoint) override {
        asio::dispatch(strand_, [self = shared(), endpoint = std::move(endpoint)]() mutable {
            self->endpoint_ = std::move(endpoint);
            self->openTimer_.expires_after(seconds(WebSocket::openTimeout));
            self->openTimer_.async_wait([self](beast::error_code ec) {
                if (ec || self->opened_ || self->closed_) return;
                self->fail(systemError(asio::error::timed_out, "opening timed out"));
            });
            // An address literal needs no lookup: the resolver would hand it to a thread of its own
            // and back before the connect could start.
            if (auto literal = self->literalEndpoint()) return self->connectTcp(std::array<tcp::endpoint, 1>{*literal});
            self->resolver_.async_resolve(self->endpoint_.host, self->endpoint_.port,
                                          [self](beast::error_code ec, tcp::resolver::results_type results) {
                                              if (self->closed_) return;
                                              if (ec) return self->fail(systemError(ec, "resolve"));
                                              self->connectTcp(results);
                                          });
        });
    }

    void write(std::string data, std::function<void(std::exception_ptr)> done) override {
        asio::dispatch(strand_, [self = shared(), data = std::move(data), done = std::move(done)]() mutable {
            if (!self->opened_ || self->closed_ || self->closing_) {
                done(systemError(asio::error::not_connected, "send"));
                return;
            }
            self->writes_.push_back({std::move(data), std::move(done)});
            if (self->writes_.size() == 1) self->writeNext();
        });
    }

    void close() override {
        asio::dispatch(strand_, [self = shared()] {
            if (self->closed_ || self->closing_) return;
            if (self->opened_ && !self->writes_.empty()) {
                self->closeAfterWrites();
            } else {
                self->closeNow();
            }
        });
    }

    void closeAfterWriting(std::string data) override {
        asio::dispatch(strand_, [self = shared(), data = std::move(data)]() mutable {
            if (self->closed_ || self->closing_) return;
            self->closing_ = true;
            if (self->opened_) {
                self->writeLast(std::move(data));
            } else {
                self->lastWrite_ = std::move(data);  // written by didOpen()
            }
        });
    }

private:
    struct PendingWrite {
        std::string data;
        std::function<void(std::exception_ptr)> done;
    };

    std::shared_ptr<ConnectionImpl> shared() { return std::static_pointer_cast<ConnectionImpl>(shared_from_this()); }

    // The writes under way go out first; writeNext() closes after the last of them.
    void closeAfterWrites() {
        closing_ = true;
        closeTimer_.expires_after(seconds(WebSocket::closeTimeout));
        closeTimer_.async_wait([self = shared()](beast::error_code ec) {
            if (ec || self->closed_) return;
            self->finished();
        });
        if (writes_.empty()) closeNow();
    }

    void writeLast(std::string data) {
        writes_.push_back({std::move(data), [](std::exception_ptr) {}});
        if (writes_.size() == 1) writeNext();
        closeAfterWrites();
    }

    void closeNow() {
        closed_ = true;
        openTimer_.cancel();
        lifeTimer_.cancel();
        closeTimer_.cancel();
        idleTimer_.cancel();
        resolver_.cancel();
        if (opened_ && ws_->is_open() && writes_.empty()) {
            // Say goodbye with a close frame; the stream's own timeout bounds the handshake.
            ws_->async_close(websocket::close_code::normal, [self = shared()](beast::error_code) { self->shutdownLowest(); });
        } else {
            shutdownLowest();
        }
    }

    void shutdownLowest() {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws_).close();
        for (auto& w : writes_) w.done(systemError(asio::error::operation_aborted, "send"));
        writes_.clear();
    }

    // The endpoint of a host that is an IP address literal (the port is already checked decimal).
    std::optional<tcp::endpoint> literalEndpoint() const {
        beast::error_code ec;
        auto address = asio::ip::make_address(endpoint_.host, ec);
        unsigned port = 0;
        auto [end, err] = std::from_chars(endpoint_.port.data(), endpoint_.port.data() + endpoint_.port.size(), port);
        if (ec || err != std::errc() || end != endpoint_.port.data() + endpoint_.port.size() || port == 0 || port > 65535) {
            return std::nullopt;
        }
        return tcp::endpoint(address, static_cast<unsigned short>(port));
    }

    template <class Endpoints>
    void connectTcp(const Endpoints& endpoints) {
        beast::get_lowest_layer(*ws_).async_connect(
            endpoints, [self = shared()](beast::error_code ec, const tcp::endpoint&) {
                if (self->closed_) return;
                if (ec) return self->fail(systemError(ec, "connect"));
                // Signalling sends small messages that must leave at once (the upgrade request, an
                // answer followed by its candidates): no waiting for the peer's acknowledgement of
                // the previous one (Nagle's algorithm).
                beast::error_code noDelay;
                beast::get_lowest_layer(*self->ws_).socket().set_option(tcp::no_delay(true), noDelay);
                if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<PromptTcpStream>>>) {
                    self->handshakeTls();
                } else {
                    self->handshakeWebSocket();
                }
            });
    }

    void handshakeTls() {
        if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<PromptTcpStream>>>) {
            auto& ssl = ws_->next_layer();
            boost::system::error_code addrEc;
            asio::ip::make_address(endpoint_.host, addrEc);
            if (addrEc) {
                // Server name indication only for names; IP literals are not sent.
                SSL_set_tlsext_host_name(ssl.native_handle(), endpoint_.host.c_str());
            }
            ssl.set_verify_mode(asio::ssl::verify_peer);
            ssl.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
            ssl.async_handshake(asio::ssl::stream_base::client, [self = shared()](beast::error_code ec) {
                if (self->closed_) return;
                if (ec) return self->fail(systemError(ec, "TLS handshake"));
                self->handshakeWebSocket();
            });
        }
    }

    static constexpr bool isSecure = std::is_same_v<Stream, websocket::stream<beast::ssl_stream<PromptTcpStream>>>;

    void handshakeWebSocket() {
        beast::get_lowest_layer(*ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = seconds(WebSocket::openTimeout);
        // The stream's own idle time-out runs from the start of each read, and the control frames
        // read within it do not restart it: a connection over which the peer only pings would time
        // out. The connection watches the peer's silence itself (watchIdle()).
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        // A control frame (the peer's ping, a pong, its close) is word from the peer too. Called
        // only from within a read, on the strand.
        ws_->control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        ws_->read_message_max(WebSocket::maxMessageBytes);
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "PelorixSDK"); }));
        // No status until the server's answer is read: an upgrade that ends without one says so.
        upgradeResponse_.result(beast::http::status::unknown);
        ws_->async_handshake(upgradeResponse_, endpoint_.hostHeader, endpoint_.target,
                             [self = shared()](beast::error_code ec) {
                                 if (self->closed_) return;
                                 if (ec) {
                                     std::string what = "upgrade";
                                     if (self->upgradeResponse_.result_int() != 0) {
                                         what += " refused with HTTP " + std::to_string(self->upgradeResponse_.result_int());
                                     } else if (!isSecure) {
                                         // A server that speaks TLS on this port takes the plain
                                         // request for a broken handshake and closes without a word.
                                         what += " got no HTTP answer (the server may expect TLS: a wss:// URL)";
                                     }
                                     return self->fail(systemError(ec, what));
                                 }
                                 self->didOpen();
                             });
    }

    void didOpen() {
        opened_ = true;
        openTimer_.cancel();
        idleLimit_ = seconds(WebSocket::idleTimeout());
        heard();
        watchIdle();
        lifeTimer_.expires_after(seconds(WebSocket::resourceTimeout));
        lifeTimer_.async_wait([self = shared()](beast::error_code ec) {
            if (ec || self->closed_) return;
            self->fail(systemError(asio::error::timed_out, "connection lifetime ended"));
        });
        if (lastWrite_) {
            writeLast(std::move(*lastWrite_));
            lastWrite_.reset();
        }
        // The first read starts at once: its frame is handed over behind the open event, on the
        // owner's serial delegate queue, so the owner's open callback still runs first.
        events_.opened();
        readNext();
    }

public:
    void readNext() override {
        asio::dispatch(strand_, [self = shared()] {
            if (self->closed_) return;
            self->buffer_.clear();
            self->ws_->async_read(self->buffer_, [self](beast::error_code ec, std::size_t) {
                if (self->closed_) return;
                if (ec == websocket::error::message_too_big) {
                    // The stream has already sent close code 1009 and is shutting down.
                    const std::string limit = "larger than " + std::to_string(WebSocket::maxMessageBytes) + " bytes";
                    logRecord("Failed to receive a message " + limit + ": refused", LogLevel::error, __FILE__,
                              "WebSocket", "receive", __LINE__, {});
                    return self->fail(systemError(ec, "receive: message " + limit + " refused"));
                }
                // The peer's close frame ends the stream, also when the teardown behind it failed:
                // a peer that closed and went away before our answer to its close reached it.
                if (ec == websocket::error::closed || (ec && self->ws_->reason().code != websocket::close_code::none)) {
                    auto reason = self->ws_->reason();
                    self->finished();
                    self->events_.closed(static_cast<int>(reason.code), std::string(reason.reason.c_str()));
                    return;
                }
                if (ec) {
                    logRecord("Failed to receive " + ec.message(), LogLevel::error, __FILE__, "WebSocket",
                              "receive", __LINE__, {});
                    return self->fail(systemError(ec, "receive"));
                }
                self->heard();
                auto text = beast::buffers_to_string(self->buffer_.data());
                auto message = self->ws_->got_text() ? WebSocketMessage::string(std::move(text))
                                                     : WebSocketMessage::data(std::move(text));
                self->events_.received(std::move(message), [self] { self->readNext(); });
            });
        });
    }

private:
    void heard() { lastHeard_ = std::chrono::steady_clock::now(); }

    // Ends the connection once nothing has come from the peer for the idle limit. Bytes waiting
    // unread have come: the owner reads no faster than it handles, so its reads may be behind a
    // peer that talks.
    void watchIdle() {
        idleTimer_.expires_at(lastHeard_ + idleLimit_);
        idleTimer_.async_wait([self = shared()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (self->bytesWaiting()) self->heard();
            if (std::chrono::steady_clock::now() - self->lastHeard_ >= self->idleLimit_) {
                const beast::error_code timedOut = beast::error::timeout;
                logRecord("Failed to receive " + timedOut.message(), LogLevel::error, __FILE__, "WebSocket", "receive",
                          __LINE__, {});
                return self->fail(systemError(timedOut, "receive"));
            }
            self->watchIdle();
        });
    }

    bool bytesWaiting() {
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        beast::error_code ec;
        return socket.is_open() && socket.available(ec) > 0 && !ec;
    }

    // Whether the peer has sent its last byte (its FIN, or a reset): what it sent before (a leave,
    // its close frame) may still wait unread in the socket or in the stream.
    bool peerHasHungUp() {
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        if (!socket.is_open()) return false;
        pollfd p{socket.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    void writeNext() {
        if (peerHasHungUp()) {
            // A write now would only meet the peer's reset, and a failed write makes the stream
            // abort its read: the peer's last messages and its close frame would be lost, and a
            // close read as a network failure. The writes fail instead, untried, and the read goes
            // on to the end of what the peer sent.
            while (!writes_.empty()) {
                auto done = std::move(writes_.front().done);
                writes_.pop_front();
                done(systemError(asio::error::broken_pipe, "send: the peer has closed the connection"));
            }
            if (closing_ && !closed_) closeNow();
            return;
        }
        ws_->binary(true);
        ws_->async_write(asio::buffer(writes_.front().data), [self = shared()](beast::error_code ec, std::size_t) {
            if (self->writes_.empty()) return;  // aborted by a close
            auto done = std::move(self->writes_.front().done);
            self->writes_.pop_front();
            done(ec ? systemError(ec, "send") : nullptr);
            if (!self->writes_.empty()) {
                self->writeNext();
            } else if (self->closing_ && !self->closed_) {
                self->closeNow();
            }
        });
    }

    void finished() {
        closed_ = true;
        openTimer_.cancel();
        lifeTimer_.cancel();
        closeTimer_.cancel();
        idleTimer_.cancel();
        shutdownLowest();
    }

    void fail(std::exception_ptr error) {
        if (closed_) return;
        finished();
        events_.failed(std::move(error));
    }

    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    asio::steady_timer openTimer_;
    asio::steady_timer lifeTimer_;
    asio::steady_timer closeTimer_;
    asio::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point lastHeard_;
    std::chrono::steady_clock::duration idleLimit_{};
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Stream> ws_;
    ConnectionEvents events_;
    net::Endpoint endpoint_;
    websocket::response_type upgradeResponse_;
    beast::flat_buffer buffer_;
    std::deque<PendingWrite> writes_;
    std::optional<std::string> lastWrite_;  // closeAfterWriting() before the connection opened
    bool opened_ = false;
    bool closing_ = false;  // closes once its writes have gone out
    bool closed_ = false;
};

using PlainStream = websocket::stream<PromptTcpStream>;
using SecureStream = websocket::stream<beast::ssl_stream<PromptTcpStream>>;

}  // namespace

WebSocket::WebSocket(OnMessage onMessage, OnDisconnect onDisconnect)
    : queue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.webSocket")),
      delegateQueue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.webSocket.delegate")),
      onMessage_(std::move(onMessage)),
      onDisconnect_(std::move(onDisconnect)) {
    log("URLSessionConfiguration.timeoutIntervalForRequest: " + formatRoundedSeconds(requestTimeout));
    log("URLSessionConfiguration.timeoutIntervalForResource: " + formatRoundedSeconds(resourceTimeout));
}

namespace {
std::atomic<double> idleTimeoutForTesting{0};
}  // namespace

double WebSocket::idleTimeout() {
    const double set = idleTimeoutForTesting.load();
    return set > 0 ? set : requestTimeout;
}

void WebSocket::setIdleTimeoutForTesting(double seconds) { idleTimeoutForTesting.store(seconds > 0 ? seconds : 0); }

WebSocket::~WebSocket() {
    // Behind a last message handed over by closeAfterSending(), which the close leaves alone.
    if (connection_) queue_->async([connection = connection_] { connection->close(); });
    log();
}

Promise<std::shared_ptr<WebSocket>> WebSocket::connect(const std::string& url, OnMessage onMessage,
                                                       OnDisconnect onDisconnect) {
    return open(url, std::move(onMessage), std::move(onDisconnect)).promise;
}

WebSocket::Opening WebSocket::open(const std::string& url, OnMessage onMessage, OnDisconnect onDisconnect,
                                   OnOpen onOpen) {
    std::shared_ptr<WebSocket> socket(new WebSocket(std::move(onMessage), std::move(onDisconnect)));
    Promise<std::shared_ptr<WebSocket>> promise;
    {
        std::lock_guard lock(socket->mutex_);
        socket->connectPromise_ = promise;
        socket->onOpen_ = std::move(onOpen);
    }
    socket->start(url);
    return {socket, promise};
}

void WebSocket::start(const std::string& url) {
    auto endpoint = net::parseEndpoint(url, true);
    if (!endpoint) {
        delegateQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->didComplete(std::make_exception_ptr(InternalError::parse("Invalid WebSocket URL")));
        });
        return;
    }
    std::weak_ptr<WebSocket> weak = weak_from_this();
    auto queue = delegateQueue_;
    ConnectionEvents events;
    events.opened = [weak, queue] {
        queue->async([weak] {
            if (auto self = weak.lock()) self->didOpen();
        });
    };
    events.received = [weak, queue](WebSocketMessage message, std::function<void()> readNext) {
        queue->async([weak, message = std::move(message), readNext = std::move(readNext)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->didReceive(std::move(message), std::move(readNext));
        });
    };
    events.closed = [weak, queue](int code, std::string reason) {
        queue->async([weak, code, reason = std::move(reason)] {
            if (auto self = weak.lock()) self->didClose(code, reason);
        });
    };
    events.failed = [weak, queue](std::exception_ptr error) {
        queue->async([weak, error] {
            if (auto self = weak.lock()) self->didComplete(error);
        });
    };
    std::shared_ptr<Connection> connection;
    if (endpoint->secure) {
        connection = std::make_shared<ConnectionImpl<SecureStream>>(std::move(events), net::makeClientTlsContext());
    } else {
        connection = std::make_shared<ConnectionImpl<PlainStream>>(std::move(events), nullptr);
    }
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    connection->open(std::move(*endpoint));
}

Promise<void> WebSocket::send(std::string data) {
    Promise<void> promise;
    queue_->async([self = shared_from_this(), data = std::move(data), promise]() mutable {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(self->mutex_);
            connection = self->connection_;
        }
        if (!connection) {
            promise.reject(systemError(asio::error::not_connected, "send"));
            return;
        }
        connection->write(std::move(data), [promise](std::exception_ptr error) {
            if (error) {
                promise.reject(error);
            } else {
                promise.fulfill();
            }
        });
    });
    return promise;
}

void WebSocket::didOpen() {
    PELORIX_DCHECK_ON_QUEUE(delegateQueue_);
    OnOpen onOpen;
    std::optional<Promise<std::shared_ptr<WebSocket>>> promise;
    {
        std::lock_guard lock(mutex_);
        if (disconnected_) return;
        onOpen = std::move(onOpen_);
        onOpen_ = nullptr;
        promise = std::move(connectPromise_);
        connectPromise_.reset();
    }
    auto self = shared_from_this();
    if (onOpen) onOpen(self);
    if (!promise) return;
    // The owner may have given the socket up while its open callback ran.
    if (isDisconnected()) {
        promise->reject(NetworkError::disconnected("WebSocket disconnected"));
    } else {
        promise->fulfill(self);
    }
}

void WebSocket::didReceive(WebSocketMessage message, std::function<void()> readNext) {
    PELORIX_DCHECK_ON_QUEUE(delegateQueue_);
    OnMessage onMessage;
    {
        std::lock_guard lock(mutex_);
        if (!disconnected_) onMessage = onMessage_;
    }
    nextRead_ = std::move(readNext);
    if (onMessage) onMessage(message);
    // The next frame is read only after the callback for this one has returned (the read is handed
    // to the connection's strand), or later, when the callback held it.
    if (auto next = std::exchange(nextRead_, nullptr)) next();
}

std::function<void()> WebSocket::holdNextRead() {
    if (!delegateQueue_->isCurrent() || !nextRead_) return [] {};
    auto next = std::make_shared<std::function<void()>>(std::exchange(nextRead_, nullptr));
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [next, once] {
        if (!once->exchange(true)) (*next)();
    };
}

void WebSocket::didClose(int code, const std::string& reason) {
    PELORIX_DCHECK_ON_QUEUE(delegateQueue_);
    if (isDisconnected()) return;
    auto error = NetworkError::disconnected("WebSocket did close with code: " + std::to_string(code) +
                                            " reason: " + (reason.empty() ? std::string("nil") : reason));
    // The owner may be cleaning up at this very moment (a server closes as soon as it has a
    // leave): whichever comes second does nothing.
    cleanUpIfConnected(DisconnectReason::networkError(std::make_exception_ptr(error)), true);
}

void WebSocket::didComplete(std::exception_ptr error) {
    PELORIX_DCHECK_ON_QUEUE(delegateQueue_);
    if (isDisconnected()) return;
    auto wrapped = NetworkError::disconnected("WebSocket disconnected", error);
    cleanUpIfConnected(DisconnectReason::networkError(std::make_exception_ptr(wrapped)), true);
}

void WebSocket::cleanUp(const std::optional<DisconnectReason>& reason, bool notify) {
    log("reason: " + reasonText(reason));
    if (!dispose(reason, notify)) log("dispose can be called only once", LogLevel::warning);
}

bool WebSocket::cleanUpIfConnected(const std::optional<DisconnectReason>& reason, bool notify) {
    log("reason: " + reasonText(reason), LogLevel::debug, __FILE__, "cleanUp");
    return dispose(reason, notify);
}

// The test for an earlier clean-up and the switch to disconnected are one step under the lock, so
// of two clean-ups that cross, exactly one disposes.
bool WebSocket::dispose(const std::optional<DisconnectReason>& reason, bool notify) {
    std::optional<Promise<std::shared_ptr<WebSocket>>> promise;
    OnDisconnect onDisconnect;
    OnOpen onOpen;  // dropped outside the lock: it may hold the socket (closeAfterSending)
    std::shared_ptr<Connection> connection;
    bool already = false;
    {
        std::lock_guard lock(mutex_);
        already = disconnected_;
        if (!already) {
            disconnected_ = true;
            promise = std::move(connectPromise_);
            connectPromise_.reset();
            onOpen = std::move(onOpen_);
            onOpen_ = nullptr;
            if (notify) onDisconnect = onDisconnect_;
            connection = connection_;
        }
    }
    if (already) return false;
    // On the socket's queue, behind the sends handed over before: they go out before the close.
    if (connection) queue_->async([connection] { connection->close(); });
    // An open that failed says why (e.g. the server's refusal of the upgrade).
    if (promise) promise->reject(NetworkError::disconnected("WebSocket disconnected", reason ? reason->error() : nullptr));
    if (onDisconnect) onDisconnect(reason);
    return true;
}

// The socket counts as disconnected from here on, so no later clean-up (the owner's, the
// destructor's) closes it: the connection itself writes the message and then closes, and keeps
// itself alive until it has.
bool WebSocket::closeAfterSending(std::string message) {
    log("", LogLevel::debug, __FILE__, "closeAfterSending");
    std::optional<Promise<std::shared_ptr<WebSocket>>> promise;
    OnMessage onMessage;
    OnDisconnect onDisconnect;
    OnOpen onOpen;
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (disconnected_) return false;
        disconnected_ = true;
        onMessage = std::move(onMessage_);
        onDisconnect = std::move(onDisconnect_);
        onOpen = std::move(onOpen_);
        onMessage_ = nullptr;
        onDisconnect_ = nullptr;
        onOpen_ = nullptr;
        promise = std::move(connectPromise_);
        connectPromise_.reset();
        connection = connection_;
    }
    // Behind the sends handed over before, as a close is.
    if (connection) {
        queue_->async([connection, message = std::move(message)]() mutable {
            connection->closeAfterWriting(std::move(message));
        });
    }
    if (promise) promise->reject(NetworkError::disconnected("WebSocket disconnected"));
    return true;
}

void WebSocket::setOnMessage(OnMessage fn) {
    std::lock_guard lock(mutex_);
    onMessage_ = std::move(fn);
}

void WebSocket::setOnDisconnect(OnDisconnect fn) {
    std::lock_guard lock(mutex_);
    onDisconnect_ = std::move(fn);
}

bool WebSocket::isDisconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

}  // namespace pelorix::sdk
