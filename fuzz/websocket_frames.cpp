// Fuzz target: WebSocket frames as the signalling client reads them. A loopback server in this
// process answers the client's upgrade and then sends the input as the bytes of the connection,
// and closes its side. Whatever the bytes are, the client delivers each message whole and within
// its size limit, reports the end of the connection exactly once and delivers nothing after it,
// and never crashes or hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Support/WebSocket.h"
#include "platform/logging/Logging.h"

namespace {

using pelorix::sdk::WebSocket;
using pelorix::sdk::WebSocketMessage;

[[noreturn]] void fail(const char* what) {
    std::cerr << "fuzz property violated: " << what << "\n";
    std::abort();
}

// The listening socket, made once for the process.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            fail("cannot listen on loopback");
        }
        port = ntohs(addr.sin_port);
    }
};

bool waitReadable(int fd, int millis) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, millis) > 0;
}

std::string acceptKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int disconnects = 0;
    size_t messages = 0;
};

// Serves one connection: reads the upgrade request, answers it, sends `bytes`, closes the sending
// side and drains what the client still writes until it closes too (bounded). Gives false when
// the client reported the end of its connection before connecting (its connect failed, e.g. when
// the machine ran out of ephemeral ports); there is nothing to serve then.
bool serveOne(const Listener& listener, Outcome& outcome, const uint8_t* bytes, size_t size) {
    for (int waited = 0; !waitReadable(listener.fd, 100); waited += 100) {
        std::lock_guard lock(outcome.mutex);
        if (outcome.disconnects > 0) return false;
        if (waited > 20000) fail("the client neither connected nor reported an end");
    }
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept failed");
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(fd, 10000)) fail("no upgrade request");
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) fail("the client closed before its upgrade request");
        request.append(chunk, static_cast<size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = request.find(field);
    if (at == std::string::npos) fail("upgrade request without a key");
    const size_t end = request.find("\r\n", at);
    const std::string key = request.substr(at + field.size(), end - at - field.size());
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
    out.append(reinterpret_cast<const char*>(bytes), size);
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client may already have given up on the connection
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (waitReadable(fd, 10000)) {
        if (::read(fd, chunk, sizeof(chunk)) <= 0) break;
    }
    // Closed without lingering, so thousands of runs leave no port of the loopback pair waiting.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Listener listener = [] {
        platform::logging::LoggingSystem::bootstrapForTesting([](const std::string&) { return nullptr; });
        return Listener();
    }();

    auto outcome = std::make_shared<Outcome>();
    auto opening = WebSocket::open(
        "ws://127.0.0.1:" + std::to_string(listener.port) + "/rtc",
        [outcome](const WebSocketMessage& message) {
            std::lock_guard lock(outcome->mutex);
            if (outcome->disconnects != 0) fail("a message after the end of the connection");
            if (message.payload.size() > WebSocket::maxMessageBytes) fail("a message over the size limit");
            ++outcome->messages;
        },
        [outcome](const auto&) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->disconnects;
            outcome->changed.notify_all();
        });
    serveOne(listener, *outcome, data, size);
    {
        std::unique_lock lock(outcome->mutex);
        if (!outcome->changed.wait_for(lock, std::chrono::seconds(20), [&] { return outcome->disconnects > 0; })) {
            fail("the end of the connection was not reported");
        }
        if (outcome->disconnects != 1) fail("the end of the connection was reported twice");
    }
    return 0;  // the socket has cleaned itself up; releasing it here is all that is left
}
