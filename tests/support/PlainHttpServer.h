#pragma once
// A web server that knows nothing of the room protocol, on an ephemeral loopback port: it answers
// every request, a WebSocket upgrade included, with one fixed response (by default a 404 page of
// 13 lines of HTML, as a simple static file server sends it) and closes the connection. Stops, and
// joins its thread, when destroyed.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace pelorix::testing {

class PlainHttpServer {
public:
    // The 13-line page of a static file server for a path it does not have.
    static const std::string notFoundPage;

    explicit PlainHttpServer(std::string statusLine = "404 Not Found", std::string body = notFoundPage);
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port>", for a room client.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    // The requests answered so far.
    int requests() const { return requests_; }

private:
    void serve();

    std::string response_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace pelorix::testing
