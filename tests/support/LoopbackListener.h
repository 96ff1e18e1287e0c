#pragma once
// A TCP socket that listens on 127.0.0.1 at a port the system picks, for the test servers that
// speak their protocol by hand on plain sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pelorix::testing {

struct LoopbackListener {
    int fd = -1;
    uint16_t port = 0;
};

// Throws std::runtime_error naming `server` when no socket can listen; the caller owns `fd`.
inline LoopbackListener listenOnLoopback(const std::string& server) {
    LoopbackListener listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0) throw std::runtime_error(server + ": socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 16) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener.fd);
        throw std::runtime_error(server + ": cannot listen on loopback");
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

}  // namespace pelorix::testing
