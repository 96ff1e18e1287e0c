/*
 * Answers connections one after another with a response built once in the constructor. The single
 * thread in serve reads a request's head, sends the same bytes whatever was asked, and closes; the
 * destructor ends it by shutting the listener down.
 */
#include "support/PlainHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/LoopbackListener.h"

namespace pelorix::testing {

const std::string PlainHttpServer::notFoundPage =
    "<!DOCTYPE HTML>\n"
    "<html lang=\"en\">\n"
    "    <head>\n"
    "        <meta charset=\"utf-8\">\n"
    "        <title>Error response</title>\n"
    "    </head>\n"
    "    <body>\n"
    "        <h1>Error response</h1>\n"
    "        <p>Error code: 404</p>\n"
    "        <p>Message: File not found.</p>\n"
    "        <p>Error code explanation: 404 - Nothing matches the given URI.</p>\n"
    "    </body>\n"
    "</html>\n";

PlainHttpServer::PlainHttpServer(std::string statusLine, std::string body) {
    // Content-Length counts the bytes of the body, and the string is complete before the thread
    // that sends it starts.
    response_ = "HTTP/1.1 " + statusLine + "\r\nServer: plain\r\nContent-Type: text/html;charset=utf-8\r\n" +
                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto listener = listenOnLoopback("PlainHttpServer");
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
}

PlainHttpServer::~PlainHttpServer() {
    // Wakes the accept below: it fails once the listener is shut down.
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the close, so that the thread cannot call accept on a descriptor number
    // already freed. It may first finish a connection in progress.
    thread_.join();
    ::close(listener_);
}

void PlainHttpServer::serve() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        // The request's head, read until its blank line (bounded in time and size).
        std::string request;
        char buffer[4096];
        pollfd readable{connection, POLLIN, 0};
        // However the loop ends, by a blank line, 5 seconds without data, the size limit or a
        // hang-up, a response is attempted and the connection counted.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
               ::poll(&readable, 1, 5000) > 0) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        ::send(connection, response_.data(), response_.size(), MSG_NOSIGNAL);
        ++requests_;
        ::shutdown(connection, SHUT_WR);
        ::close(connection);
    }
}

}  // namespace pelorix::testing
