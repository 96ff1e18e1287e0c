#include "devserver/DevServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace pelorix::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The largest signalling frame read from a client.
constexpr size_t kMaxSignalFrameBytes = 8 * 1024 * 1024;

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string lastPathComponent(const std::string& path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    auto start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::optional<std::string> queryValue(const QueryItems& items, const std::string& key) {
    for (const auto& [k, v] : items) {
        if (k == key) return v;
    }
    return std::nullopt;
}

constexpr auto kHttpTimeout = std::chrono::seconds(10);

// A check of a connection's silence that runs this much later than it was due finds a server that
// did not run meanwhile (stopped, or starved): it cannot tell the peer's silence from its own.
constexpr auto kStalled = std::chrono::seconds(1);

// Whether the peer has closed its side of the connection (or reset it), without reading anything:
// also true when what it sent before is still unread.
bool peerHungUp(tcp::socket& socket) {
    if (!socket.is_open()) return true;
    pollfd entry{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

UpgradeRequest parseTarget(const std::string& target) {
    UpgradeRequest out;
    auto q = target.find('?');
    out.path = percentDecode(std::string_view(target).substr(0, q), false);
    if (q == std::string::npos) return out;
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            auto eq = item.find('=');
            out.query.emplace_back(percentDecode(item.substr(0, eq), true),
                                   eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return out;
}

// MARK: - Server state shared by the connections

struct DevServer::Impl : std::enable_shared_from_this<DevServer::Impl> {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    const TokenIssuer* tokens = nullptr;
    SessionContext context;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<QueryItems> queries;
    std::vector<std::shared_ptr<SignalSession>> sessions;  // the sessions accepted, in order (see keepHistory)
    bool keepHistory = true;                                 // set before start
    std::shared_ptr<ServerHooks> hooks;
    uint16_t port = 0;
    bool stopped = false;

    std::function<bool(const UpgradeRequest&)> refuseWhen;
    UpgradeDecision refusal;

    std::optional<UpgradeDecision> refusalFor(const UpgradeRequest& request) {
        std::function<bool(const UpgradeRequest&)> predicate;
        UpgradeDecision decision;
        {
            std::lock_guard lock(mutex);
            predicate = refuseWhen;
            decision = refusal;
        }
        if (predicate && predicate(request)) return decision;
        return std::nullopt;
    }
    std::shared_ptr<ServerHooks> currentHooks() {
        std::lock_guard lock(mutex);
        return hooks;
    }
    void recordQuery(const QueryItems& query) {
        if (!keepHistory) return;
        std::lock_guard lock(mutex);
        queries.push_back(query);
    }
    // No connection is accepted after this (on the I/O thread, soon).
    void closeListener() {
        asio::post(ioc, [self = shared_from_this()] {
            beast::error_code ignored;
            if (self->acceptor) self->acceptor->close(ignored);
        });
    }
    void addSession(const std::shared_ptr<SignalSession>& session) {
        {
            std::lock_guard lock(mutex);
            // A server that runs on forgets the sessions that have ended as new ones come.
            if (!keepHistory) std::erase_if(sessions, [](const auto& s) { return s->hasEnded(); });
            sessions.push_back(session);
        }
        changed.notify_all();
    }
    void accept();
};

namespace {

template <class Stream>
class SessionTransport final : public SignalSession {
public:
    SessionTransport(Stream&& stream, SessionContext context, SessionInfo info, JoinSnapshot snapshot,
                     std::shared_ptr<DevServer::Impl> server)
        : SignalSession(std::move(context), std::move(info), std::move(snapshot)),
          ws_(std::move(stream)),
          server_(std::move(server)),
          silenceTimer_(ws_.get_executor()) {}

    void accept(http::request<http::string_body> request) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        // The silence of a connection is watched below, against the ping time-out the client was given.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        // As the client does: a request of a few MiB is the most a real client sends; a larger frame
        // ends the session with close code 1009.
        ws_.read_message_max(kMaxSignalFrameBytes);
        // A control frame (a pong to the server's ping among them) is word from the client too. Called
        // only from within a read, which holds the session.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        auto req = std::make_shared<http::request<http::string_body>>(std::move(request));
        ws_.async_accept(*req, [self = shared(), req](beast::error_code ec) {
            if (ec) return self->ended();
            self->open_ = true;
            self->heard();
            self->server_->addSession(self);
            self->started();
            self->read();
            self->watchSilence();
        });
    }

    // accept() on the connection's own strand, from any thread.
    void acceptLater(http::request<http::string_body> request) {
        asio::post(ws_.get_executor(), [self = shared(), request = std::move(request)]() mutable {
            self->accept(std::move(request));
        });
    }

protected:
    void runWithFrames(std::function<void()> job) override { asio::post(ws_.get_executor(), std::move(job)); }

    void writeFrame(std::string bytes, bool text) override {
        ++unwrittenFrames_;
        asio::post(ws_.get_executor(), [self = shared(), bytes = std::move(bytes), text]() mutable {
            if (self->closed_ || self->closing_) {
                --self->unwrittenFrames_;
                return;
            }
            self->writes_.push_back({std::move(bytes), text, nullptr});
            if (self->writes_.size() == 1) self->writeNext();
        });
    }

    // Delivered: written, and the client had not hung up by then (a client that closed its socket
    // before the server got to its upgrade never reads it, though the write itself may go out).
    void writeJoin(std::string bytes, std::function<void(bool delivered)> done) override {
        ++unwrittenFrames_;
        asio::post(ws_.get_executor(), [self = shared(), bytes = std::move(bytes), done = std::move(done)]() mutable {
            if (self->closed_ || self->closing_) {
                --self->unwrittenFrames_;
                return done(false);
            }
            self->writes_.push_back({std::move(bytes), false, std::move(done)});
            if (self->writes_.size() == 1) self->writeNext();
        });
    }

    // The frames handed over before the close go out first (a leave sent just before it must
    // reach the client), then the close handshake; nothing handed over after it is written.
    void closeFrame(uint16_t code, std::string reason) override {
        asio::post(ws_.get_executor(), [self = shared(), code, reason = std::move(reason)] {
            if (self->closed_ || self->closing_) return;
            self->closing_ = true;
            self->closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
            if (self->writes_.empty()) self->closeNow();
        });
    }

    void dropSocket() override {
        asio::post(ws_.get_executor(), [self = shared()] { self->shutdown(); });
    }

private:
    std::shared_ptr<SessionTransport> shared() { return std::static_pointer_cast<SessionTransport>(shared_from_this()); }

    void read() {
        ws_.async_read(buffer_, [self = shared()](beast::error_code ec, std::size_t) {
            if (ec) return self->shutdown();
            self->heard();
            std::string bytes = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->handleFrame(bytes, self->ws_.got_text());
            self->read();
        });
    }

    void writeNext() {
        ws_.text(writes_.front().text);
        ws_.async_write(asio::buffer(writes_.front().bytes), [self = shared()](beast::error_code ec, std::size_t) {
            if (self->writes_.empty()) return;
            auto done = std::move(self->writes_.front().done);
            self->writes_.pop_front();
            --self->unwrittenFrames_;
            if (done) done(!ec && !peerHungUp(beast::get_lowest_layer(self->ws_).socket()));
            if (ec) return self->shutdown();
            if (!self->writes_.empty()) {
                self->writeNext();
            } else if (self->closing_) {
                self->closeNow();
            }
        });
    }

    void closeNow() {
        if (closed_) return;
        ws_.async_close(closeReason_, [self = shared()](beast::error_code) { self->shutdown(); });
    }

    void shutdown() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        silenceTimer_.cancel();
        unwrittenFrames_ -= writes_.size();
        auto unwritten = std::move(writes_);
        writes_.clear();
        for (auto& frame : unwritten) {
            if (frame.done) frame.done(false);
        }
        ended();
    }

    void ended() { handleEnded(); }

    // MARK: Silence
    //
    // A client whose process stopped or whose network went away sends nothing and closes nothing:
    // its connection is given up once nothing has come from it for the ping time-out it was given,
    // as a connection that ended without a leave (the participant may still resume until the
    // departure time-out). A client pings on its own only after a join response; one that resumed
    // got none and may say nothing for long, so once half the time-out has passed in silence the
    // server pings it (a WebSocket ping, answered by the client's socket itself).

    void heard() {
        lastHeard_ = std::chrono::steady_clock::now();
        probed_ = false;
    }

    void watchSilence() {
        const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(silenceLimit());
        if (limit <= limit.zero() || closed_) return;
        const auto due = lastHeard_ + (probed_ ? limit : limit / 2);
        silenceTimer_.expires_at(due);
        silenceTimer_.async_wait([self = shared(), due, limit](beast::error_code ec) {
            if (ec || self->closed_) return;
            const auto now = std::chrono::steady_clock::now();
            // Late: the time the server did not run is not the client's silence; and what waits
            // unread in the socket has come, whatever the server made of it yet.
            if (now - due > kStalled || self->bytesWaiting()) self->heard();
            if (now - self->lastHeard_ >= limit) return self->shutdown();
            if (now - self->lastHeard_ >= limit / 2 && !self->probed_) self->probe();
            self->watchSilence();
        });
    }

    void probe() {
        probed_ = true;
        if (pinging_ || closing_) return;
        pinging_ = true;
        ws_.async_ping({}, [self = shared()](beast::error_code ec) {
            self->pinging_ = false;
            if (ec) self->shutdown();
        });
    }

    bool bytesWaiting() {
        beast::error_code ec;
        return beast::get_lowest_layer(ws_).socket().available(ec) > 0 && !ec;
    }

    struct Frame {
        std::string bytes;
        bool text;
        std::function<void(bool delivered)> done;  // the join response's
    };
    websocket::stream<Stream> ws_;
    std::shared_ptr<DevServer::Impl> server_;
    beast::flat_buffer buffer_;
    std::deque<Frame> writes_;
    bool open_ = false;
    bool closing_ = false;
    websocket::close_reason closeReason_;
    bool closed_ = false;
    asio::steady_timer silenceTimer_;
    std::chrono::steady_clock::time_point lastHeard_;
    bool probed_ = false;   // pinged since the client was last heard
    bool pinging_ = false;  // a ping is being written
};

// The HTTP phase of one connection: the upgrade to a signalling session, or the validate request.
template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
public:
    HttpConnection(Stream&& stream, std::weak_ptr<DevServer::Impl> server)
        : stream_(std::move(stream)), weakServer_(std::move(server)), timer_(stream_.get_executor()) {}

    void run() {
        beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return self->close();
                self->read();
            });
        } else {
            read();
        }
    }

private:
    void read() {
        http::async_read(stream_, buffer_, request_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->handle();
        });
    }

    void handle() {
        // The server state is held only while a request is handled: a connection waiting in the
        // loop must not keep the stopped server alive.
        server_ = weakServer_.lock();
        if (!server_) return close();
        auto target = parseTarget(std::string(request_.target()));
        std::string last = lastPathComponent(target.path);
        if (last == "validate" && request_.method() == http::verb::get) return validate(target);
        if (last == "rtc") {
            server_->recordQuery(target.query);
            if (!websocket::is_upgrade(request_)) return respond(http::status::bad_request, "expected a WebSocket upgrade");
            UpgradeDecision decision;
            if (auto hooks = server_->currentHooks()) decision = hooks->onUpgrade(target);
            if (auto refusal = server_->refusalFor(target)) decision = *refusal;
            if (decision.delaySeconds > 0) {
                timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(decision.delaySeconds)));
                server_.reset();
                timer_.async_wait([self = this->shared_from_this(), target, decision](beast::error_code ec) {
                    if (ec) return self->close();
                    self->server_ = self->weakServer_.lock();
                    if (!self->server_) return self->close();
                    self->upgrade(target, decision);
                });
                return;
            }
            return upgrade(target, decision);
        }
        respond(http::status::not_found, "not found");
    }

    void validate(const UpgradeRequest& target) {
        auto verdict = server_->tokens->verify(queryValue(target.query, "access_token"));
        if (auto* refusal = std::get_if<TokenRefusal>(&verdict)) return respond(http::status::unauthorized, refusal->text);
        respond(http::status::ok, "success");
    }

    void upgrade(const UpgradeRequest& target, const UpgradeDecision& decision) {
        if (decision.refuseStatus) {
            return respond(static_cast<http::status>(*decision.refuseStatus), decision.refuseBody);
        }
        auto verdict = server_->tokens->verify(queryValue(target.query, "access_token"));
        if (auto* refusal = std::get_if<TokenRefusal>(&verdict)) return respond(http::status::unauthorized, refusal->text);
        const auto& claims = std::get<TokenClaims>(verdict);
        // A client that gave up on its upgrade (it timed out while this server was stopped or
        // starved) has closed its socket: nobody is there to join or resume.
        if (peerHungUp(beast::get_lowest_layer(stream_).socket())) return close();
        const bool resume = queryValue(target.query, "reconnect") == "1";
        // A session this server never had (e.g. one of a server that ran on this port before) cannot
        // be resumed: the client must join again. One whose participant a later join of its identity
        // replaced while its socket was down is told now what it missed: its session holds nothing,
        // so it gets the leave (DUPLICATE_IDENTITY) as it starts. (A token handed out after a join
        // names the participant; an earlier one only its identity.)
        const auto& registry = *server_->context.registry;
        JoinSnapshot snapshot;
        if (resume && !registry.canResume(claims.room, claims.identity, claims.participant)) {
            if (claims.participant.empty() || !registry.wasReplaced(claims.room, claims.participant)) {
                return respond(http::status::not_found, "participant not found");
            }
            snapshot.participant.set_sid(claims.participant);
            snapshot.participant.set_identity(claims.identity);
            snapshot.resumed = true;
        } else {
            snapshot = SignalSession::admit(server_->context, claims.room, claims.identity, claims.name, resume,
                                            claims.participant);
        }
        SessionInfo info{claims.identity, claims.name, claims.room, snapshot.participant.sid(), target.query,
                         server_->tokens->refreshed(claims, snapshot.participant.sid())};
        SessionContext context = server_->context;
        context.hooks = server_->currentHooks();
        auto session = std::make_shared<SessionTransport<Stream>>(std::move(stream_), std::move(context), std::move(info),
                                                                  std::move(snapshot), std::move(server_));
        if (decision.holdHandshake) {
            auto request = std::make_shared<http::request<http::string_body>>(std::move(request_));
            auto once = std::make_shared<std::atomic<bool>>(false);
            decision.holdHandshake([session, request, once] {
                if (!once->exchange(true)) session->acceptLater(std::move(*request));
            });
            return;
        }
        session->accept(std::move(request_));
    }

    void respond(http::status status, const std::string& body) {
        server_.reset();
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->set(http::field::server, "pelorix-devserver");
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->set(http::field::cache_control, "no-store");
        response->keep_alive(false);
        response->body() = body;
        response->prepare_payload();
        http::async_write(stream_, *response, [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
            self->close();
        });
    }

    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    Stream stream_;
    std::weak_ptr<DevServer::Impl> weakServer_;
    std::shared_ptr<DevServer::Impl> server_;  // set while a request is handled
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

}  // namespace

void DevServer::Impl::accept() {
    acceptor->async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
        } else if (self->tls) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->tls);
            std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), self)->run();
        } else {
            std::make_shared<HttpConnection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), self)->run();
        }
        self->accept();
    });
}

// MARK: - DevServer

DevServer::DevServer(DevServerSettings settings)
    : settings_(std::move(settings)),
      tokens_(settings_.tokenSecret),
      registry_(std::make_shared<RoomRegistry>(settings_.roomDefaults)),
      impl_(std::make_shared<Impl>()) {
    impl_->tokens = &tokens_;
    impl_->context.registry = registry_;
    impl_->context.serverVersion = settings_.serverVersion;
    impl_->context.keepRequests = settings_.keepHistory;
    impl_->keepHistory = settings_.keepHistory;
    impl_->context.pingInterval = settings_.pingInterval;
    impl_->context.pingTimeout = settings_.pingTimeout;
    if (settings_.media) impl_->context.media = std::make_shared<MediaRouter>(registry_);
    impl_->context.resumable = std::make_shared<ResumableMedia>();
    impl_->context.sessionOf = [weak = std::weak_ptr<Impl>(impl_)](const std::string& room, const std::string& sid,
                                                                  uint64_t owner) -> std::shared_ptr<SignalSession> {
        auto impl = weak.lock();
        if (!impl) return nullptr;
        std::lock_guard lock(impl->mutex);
        for (const auto& session : impl->sessions) {
            if (session->info().room == room && session->info().participantSid == sid &&
                session->joinSnapshot().owner == owner && !session->hasEnded())
                return session;
        }
        return nullptr;
    };
    impl_->context.departureTimeout = std::chrono::milliseconds(static_cast<int64_t>(
        std::min(std::max(0.0, settings_.departureTimeout), DevServerSettings::maxDepartureTimeout) * 1000.0));
    impl_->context.runAfter = [weak = std::weak_ptr<Impl>(impl_)](std::chrono::milliseconds delay,
                                                                  std::function<void()> work) {
        auto impl = weak.lock();
        if (!impl) return;
        auto timer = std::make_shared<asio::steady_timer>(impl->ioc, delay);
        // The timer lives in its own completion; a stopped server drops it unrun.
        timer->async_wait([timer, weak, work = std::move(work)](const beast::error_code& ec) {
            auto impl = weak.lock();
            if (ec || !impl) return;
            {
                std::lock_guard lock(impl->mutex);
                if (impl->stopped) return;
            }
            work();
        });
    };
    if (settings_.tls) {
        impl_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3);
        const auto& chain = settings_.tls->certificateChainPem;
        const auto& key = settings_.tls->privateKeyPem;
        impl_->tls->use_certificate_chain(asio::buffer(chain.data(), chain.size()));
        impl_->tls->use_private_key(asio::buffer(key.data(), key.size()), asio::ssl::context::pem);
    }
}

DevServer::~DevServer() { stop(); }

void DevServer::start() {
    auto address = asio::ip::make_address(settings_.host);
    tcp::endpoint endpoint(address, settings_.port);
    impl_->acceptor.emplace(asio::make_strand(impl_->ioc));
    try {
        impl_->acceptor->open(endpoint.protocol());
        impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
        impl_->acceptor->bind(endpoint);
        impl_->acceptor->listen();
    } catch (const boost::system::system_error& e) {
        // Where it could not listen, as a user would write it: "cannot listen on 127.0.0.1:7880:
        // Address already in use".
        beast::error_code ignored;
        impl_->acceptor->close(ignored);
        std::string where = endpoint.address().is_v6() ? "[" + settings_.host + "]" : settings_.host;
        throw boost::system::system_error(e.code(), "cannot listen on " + where + ":" + std::to_string(settings_.port));
    }
    impl_->port = impl_->acceptor->local_endpoint().port();
    impl_->guard.emplace(impl_->ioc.get_executor());
    impl_->accept();
    impl_->thread = std::thread([impl = impl_] {
        for (;;) {
            try {
                impl->ioc.run();
                return;
            } catch (...) {
                // A failing handler must not stop the server.
            }
        }
    });
}

void DevServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    std::vector<std::shared_ptr<SignalSession>> sessions;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
        sessions = impl_->sessions;
    }
    impl_->closeListener();
    for (auto& s : sessions) s->drop();
    impl_->guard.reset();
    // Let the closes run, then stop whatever is still waiting (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline && !impl_->ioc.stopped()) {
        std::this_thread::yield();
        bool allEnded = true;
        for (auto& s : sessions) allEnded = allEnded && s->hasEnded();
        if (allEnded) break;
    }
    impl_->ioc.stop();
    impl_->thread.join();
    // The sessions, and the completions the stopped loop still holds (those of the sockets and the
    // acceptor just closed), keep the server state alive through the loop it owns: let the sessions
    // go and run those completions out, so the last owner of each can free it.
    {
        std::lock_guard lock(impl_->mutex);
        impl_->sessions.clear();
    }
    sessions.clear();
    impl_->ioc.restart();
    impl_->ioc.poll();
    if (impl_->context.media) impl_->context.media->closeAll();
    if (impl_->context.resumable) {
        for (auto& parked : impl_->context.resumable->takeAll()) parked->close();
    }
}

void DevServer::shutDown(double seconds) {
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->closeListener();
    std::vector<std::shared_ptr<SignalSession>> sessions;
    {
        std::lock_guard lock(impl_->mutex);
        sessions = impl_->sessions;
    }
    // The leave, then the close handshake behind it: a client too busy to act on the leave before
    // the deadline still finds the stream ended by a close frame, not cut off.
    for (auto& s : sessions) {
        if (s->hasEnded()) continue;
        s->sendLeave(false, pelorix::SERVER_SHUTDOWN);
        s->close(1001, "server shutting down");
    }
    // Each client answers the close once it has read the leave.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (auto& s : sessions) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !s->waitUntilEnded(left)) break;
    }
    stop();
}

uint16_t DevServer::port() const { return impl_->port; }

std::shared_ptr<MediaRouter> DevServer::media() const { return impl_->context.media; }

bool DevServer::setParticipantMetadata(const std::string& room, const std::string& participantSid,
                                       const std::string& metadata) {
    auto info = registry_->setMetadata(room, participantSid, metadata);
    if (!info) return false;
    if (impl_->context.media) impl_->context.media->announce(room, *info);
    return true;
}

bool DevServer::setRoomMetadata(const std::string& room, const std::string& metadata) {
    auto info = registry_->setRoomMetadata(room, metadata);
    if (!info) return false;
    SignalResponse response;
    *response.mutable_room_update()->mutable_room() = *info;
    if (impl_->context.media) impl_->context.media->broadcast(room, "", response);
    return true;
}

bool DevServer::announceSpeakers(const std::string& room, const std::vector<pelorix::SpeakerInfo>& speakers,
                                 bool viaDataChannel) {
    auto media = impl_->context.media;
    if (!media || media->sessionsOf(room).empty()) return false;
    SignalResponse response;
    for (const auto& s : speakers) *response.mutable_speakers_changed()->add_speakers() = s;
    media->broadcast(room, "", response);
    if (viaDataChannel) {
        pelorix::DataPacket packet;
        packet.set_kind(pelorix::DataPacket::RELIABLE);
        for (const auto& s : speakers) *packet.mutable_speaker()->add_speakers() = s;
        for (const auto& session : media->sessionsOf(room)) session->deliver(packet);
    }
    return true;
}

bool DevServer::announceConnectionQuality(const std::string& room, const std::vector<ConnectionQualityInfo>& qualities) {
    auto media = impl_->context.media;
    if (!media || media->sessionsOf(room).empty()) return false;
    SignalResponse response;
    for (const auto& q : qualities) *response.mutable_connection_quality()->add_updates() = q;
    media->broadcast(room, "", response);
    return true;
}

bool DevServer::unpublishTrack(const std::string& room, const std::string& participantSid, const std::string& trackSid) {
    auto media = impl_->context.media;
    if (!media || !media->unpublish(room, participantSid, trackSid)) return false;
    if (auto publisher = media->session(room, participantSid)) {
        SignalResponse response;
        response.mutable_track_unpublished()->set_track_sid(trackSid);
        publisher->signal(response);
    }
    return true;
}

std::string DevServer::url() const {
    std::string host = settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
    return std::string(settings_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port());
}

void DevServer::setHooks(std::shared_ptr<ServerHooks> hooks) {
    std::lock_guard lock(impl_->mutex);
    impl_->hooks = std::move(hooks);
}

void DevServer::refuseUpgrades(std::function<bool(const UpgradeRequest&)> which, int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuseWhen = std::move(which);
    impl_->refusal = UpgradeDecision{0, status, std::move(body)};
}

std::vector<QueryItems> DevServer::upgradeQueries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queries;
}

std::vector<std::shared_ptr<SignalSession>> DevServer::sessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions;
}

std::shared_ptr<SignalSession> DevServer::waitForSession(size_t index, double seconds) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return impl_->sessions.size() > index; });
    return impl_->sessions.size() > index ? impl_->sessions[index] : nullptr;
}

}  // namespace pelorix::devserver
