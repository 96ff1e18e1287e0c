#include "Pelorix/Support/HTTP.h"

#include <openssl/ssl.h>

#include <chrono>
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
    static constexpr bool secure = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;

    Exchange(net::Endpoint endpoint, Promise<std::string> promise)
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
        beast::get_lowest_layer(*stream_).async_connect(results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->finish(systemError(ec, "connect"));
            if constexpr (secure) {
                auto& s = *self->stream_;
                boost::system::error_code addrEc;
                asio::ip::make_address(self->endpoint_.host, addrEc);
                if (addrEc) SSL_set_tlsext_host_name(s.native_handle(), self->endpoint_.host.c_str());
                s.set_verify_mode(asio::ssl::verify_peer);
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
            self->parser_.body_limit(1024 * 1024);
            http::async_read(*self->stream_, self->buffer_, self->parser_, [self](beast::error_code ec, std::size_t) {
                if (ec) return self->finish(systemError(ec, "receive"));
                self->promise_.fulfill(self->parser_.get().body());
                self->close();
            });
        });
    }

    void finish(std::exception_ptr error) {
        promise_.reject(error);
        close();
    }

    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream_).close();
    }

    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Stream> stream_;
    net::Endpoint endpoint_;
    Promise<std::string> promise_;
    http::request<http::empty_body> request_;
    http::response_parser<http::string_body> parser_;
    beast::flat_buffer buffer_;
};

}  // namespace

Promise<std::string> HTTP::get(std::shared_ptr<platform::dispatch::DispatchQueue> queue, const std::string& url) {
    Promise<std::string> promise;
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
