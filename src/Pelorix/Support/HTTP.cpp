/*
 * Performs one HTTP GET per call with Boost.Beast, and turns a response into a single line for an
 * error message. HTTP::get parses the URL on the caller's queue and starts an Exchange, templated
 * on a plain or a TLS stream. The exchange runs resolve, connect, handshake (TLS only), write and
 * read, each step started by the completion of the one before, on one strand. A full response
 * fulfils the promise and a failed step rejects it; both then close the socket. refusalText takes
 * no part in that chain and works on a finished response.
 */
#include "Pelorix/Support/HTTP.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "Pelorix/Support/NetworkIO.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::exception_ptr systemError(const beast::error_code& ec, const std::string& what) {
    return std::make_exception_ptr(std::system_error(ec, what));
}

// One GET over a plain or TLS stream; settles `promise` exactly once.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
public:
    // Branches on this with if constexpr drop the TLS code for a plain stream, which has no
    // native_handle() or handshake and would not compile with it.
    static constexpr bool secure = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;

    Exchange(net::Endpoint endpoint, Promise<HTTP::Response> promise)
        : strand_(asio::make_strand(net::ioContext())),
          resolver_(strand_),
          endpoint_(std::move(endpoint)),
          promise_(std::move(promise)) {
        if constexpr (secure) {
            tls_ = net::makeClientTlsContext();
            stream_.emplace(strand_, *tls_);
        } else {
            stream_.emplace(strand_);
        }
    }

    // Needs an object already owned by a shared_ptr. Each pending handler captures `self`, and
    // these captures alone keep the exchange alive once get() has let go of it.
    void run() {
        asio::dispatch(strand_, [self = this->shared_from_this()] {
            // One deadline for the whole exchange: resolve, connect, TLS, request and response.
            beast::get_lowest_layer(*self->stream_).expires_after(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(HTTP::requestTimeout)));
            self->resolver_.async_resolve(self->endpoint_.host, self->endpoint_.port,
                                          [self](beast::error_code ec, tcp::resolver::results_type results) {
                                              if (ec) return self->finish(systemError(ec, "resolve"));
                                              self->connect(results);
                                          });
        });
    }

private:
    void connect(const tcp::resolver::results_type& results) {
        // Tries the resolved endpoints in turn until one accepts, so an error here means that none
        // did.
        beast::get_lowest_layer(*stream_).async_connect(results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->finish(systemError(ec, "connect"));
            if constexpr (secure) {
                auto& s = *self->stream_;
                boost::system::error_code addrEc;
                // Parsing serves only as a test: a host name fails to parse, sets addrEc and is
                // sent as SNI, while an IP literal is left out because SNI carries names only.
                // This must precede the handshake, whose first message holds the name.
                asio::ip::make_address(self->endpoint_.host, addrEc);
                if (addrEc) SSL_set_tlsext_host_name(s.native_handle(), self->endpoint_.host.c_str());
                s.set_verify_mode(asio::ssl::verify_peer);
                // Checks that the certificate was issued for this host, in addition to the chain
                // check that verify_peer turns on.
                s.set_verify_callback(asio::ssl::host_name_verification(self->endpoint_.host));
                s.async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec) {
                    if (ec) return self->finish(systemError(ec, "TLS handshake"));
                    self->sendRequest();
                });
            } else {
                self->sendRequest();
            }
        });
    }

    void sendRequest() {
        request_.method(http::verb::get);
        request_.target(endpoint_.target);
        request_.version(11);
        request_.set(http::field::host, endpoint_.hostHeader);
        request_.set(http::field::user_agent, "PelorixSDK");
        request_.set(http::field::cache_control, "no-cache, no-store");
        request_.set(http::field::pragma, "no-cache");
        request_.set(http::field::connection, "close");
        http::async_write(*stream_, request_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->finish(systemError(ec, "send"));
            // A body over 1 MiB (1,048,576 bytes) ends the read with an error, so the promise is
            // rejected with "receive" and no partial body is delivered.
            self->parser_.body_limit(1024 * 1024);
            http::async_read(*self->stream_, self->buffer_, self->parser_, [self](beast::error_code ec, std::size_t) {
                if (ec) return self->finish(systemError(ec, "receive"));
                auto& response = self->parser_.get();
                self->promise_.fulfill(HTTP::Response{response.result_int(), std::string(response.reason()),
                                                      std::move(response.body())});
                self->close();
            });
        });
    }

    // Callers return right after this, so no later step starts and the promise is not settled a
    // second time.
    void finish(std::exception_ptr error) {
        promise_.reject(error);
        close();
    }

    void close() {
        // The socket may never have connected, for instance after a failed resolve, so a shutdown
        // error is dropped.
        beast::error_code ignored;
        beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream_).close();
    }

    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    // Declared before stream_ so that it is destroyed after the stream built on it; null for a
    // plain stream.
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Stream> stream_;
    net::Endpoint endpoint_;
    Promise<HTTP::Response> promise_;
    // The request, parser and buffer are members because the asynchronous write and read refer to
    // them until they complete.
    http::request<http::empty_body> request_;
    http::response_parser<http::string_body> parser_;
    beast::flat_buffer buffer_;
};

// At most `limit` bytes of UTF-8 text, cut before a character, with "…" when cut.
std::string cutText(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Steps back over UTF-8 continuation bytes. With limit 4, "abc€d" has the second byte of "€"
    // at index 4, so end drops to 3 and the result is "abc…". The ellipsis comes on top of the
    // limit.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace

std::string refusalText(const HTTP::Response& response) {
    const std::string& body = response.body;
    // One line, perhaps with its line break.
    const size_t lineEnd = std::min(body.find_first_of("\r\n"), body.size());
    // "room full\r\n" has lineEnd 9 and nothing but line breaks after it, so "room full" is
    // returned. In "a\nb" the search finds "b", so the status form is used. An empty body gives an
    // empty string.
    if (lineEnd <= refusalLineLimit && body.find_first_not_of("\r\n", lineEnd) == std::string::npos) {
        return body.substr(0, lineEnd);
    }
    std::string status = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) status += " " + response.reason;
    constexpr std::string_view blanks = " \t\r\n\f\v";
    // For status 502 "Bad Gateway" and body "\n  <html>\n<body>", begin is 3 and the result is
    // "HTTP 502 Bad Gateway: <html>".
    const size_t begin = body.find_first_not_of(blanks);
    if (begin == std::string::npos) return status;
    std::string_view line = std::string_view(body).substr(begin);
    line = line.substr(0, line.find_first_of("\r\n"));
    // The line starts with a non-blank character, so find_last_not_of always finds one here.
    line = line.substr(0, line.find_last_not_of(blanks) + 1);
    return status + ": " + cutText(line, refusalLineLimit);
}

Promise<HTTP::Response> HTTP::get(std::shared_ptr<platform::dispatch::DispatchQueue> queue, const std::string& url) {
    Promise<HTTP::Response> promise;
    // Captures a copy of the URL and not `this`, so neither the caller's string nor the HTTP
    // object has to outlive the call.
    queue->async([url, promise] {
        auto endpoint = net::parseEndpoint(url, false);
        if (!endpoint) {
            promise.reject(InternalError::parse("Invalid HTTP URL"));
            return;
        }
        if (endpoint->secure) {
            std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(std::move(*endpoint), promise)->run();
        } else {
            std::make_shared<Exchange<beast::tcp_stream>>(std::move(*endpoint), promise)->run();
        }
    });
    return promise;
}

}  // namespace pelorix::sdk
