#pragma once
// Plumbing shared by the WebSocket and HTTP transports: the process-wide I/O service that runs
// every socket of the room client, the parsing of the URLs they are given, and the TLS context
// that verifies servers against the system's trust store (plus any authority a test added through
// TrustStore). Boost types appear only in this internal header and the transports' sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

namespace pelorix::sdk::net {

// One I/O context served by one thread of its own, made on first use and kept for the life of
// the process (sockets of objects released at exit must still find it). When the process exits,
// the thread stops running handlers before the exit handlers and static destructors registered
// before the first use run: a send or a disconnect they wait for gets no answer and ends with its
// time-out. exit() called on the I/O thread itself ends the process without waiting for it.
boost::asio::io_context& ioContext();

// The parts of a ws/wss/http/https URL that a connection needs.
struct Endpoint {
    bool secure = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // decimal
    std::string target;  // path and query, at least "/"
    // "host" or "host:port" as the Host header carries it (brackets kept for IPv6 literals).
    std::string hostHeader;
};

// Reads the URL with platform::foundation::URL::parse (so both agree on every text) and gives
// nothing when that fails, or when the scheme is not "ws"/"wss" (`webSocket`) or "http"/"https",
// there is no host or an empty one, the host holds a percent-escape, the URL carries user
// information, or the port is 0. A parsed URL holds only characters of the URL syntax, so no
// text can leak into the request line or a header. The fragment is dropped.
std::optional<Endpoint> parseEndpoint(std::string_view url, bool webSocket);

// A client TLS context that verifies the peer against the system's trust store and every
// authority added through TrustStore. The host name is checked per connection (see
// configureClientStream in the sources).
std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext();

}  // namespace pelorix::sdk::net
