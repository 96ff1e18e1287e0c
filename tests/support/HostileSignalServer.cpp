/*
 * Plays the server end of a WebSocket handshake by hand and then moves raw frames for a test's
 * script. The acceptor thread runs serve, which gives an accepted socket its own thread in handle;
 * handle reads the HTTP head, answers it and calls the script with a Connection. Writes end in
 * writeAll, and frame reads go through readExact, which keeps surplus bytes in pending_ for the
 * next call. A script that returns leaves its socket open, since the destructor is what closes it.
 */
#include "support/HostileSignalServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/LoopbackListener.h"

namespace pelorix::testing {

namespace {

// The Sec-WebSocket-Accept value: SHA-1 of the key with the protocol's fixed GUID appended, in
// Base64. A client refuses an upgrade whose value does not fit its key.
std::string acceptKey(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // Base64 turns each group of 3 bytes, the last one padded, into 4 characters: 20 digest bytes
    // give 4 * 7 = 28, plus the terminating zero, which EVP_EncodeBlock writes but does not count.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

// The value of header `name` (matched without regard to case) in a request head.
std::string headerValue(const std::string& head, const std::string& name) {
    size_t position = 0;
    while ((position = head.find("\r\n", position)) != std::string::npos) {
        position += 2;
        const size_t colon = head.find(':', position);
        const size_t end = head.find("\r\n", position);
        // Passes over a line without a colon and the end of the head, where no further line break
        // follows. A header is found only if its own line break is still in `head`.
        if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
        std::string field = head.substr(position, colon - position);
        if (field.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < field.size(); ++i) same = same && std::tolower(field[i]) == std::tolower(name[i]);
        if (!same) continue;
        std::string value = head.substr(colon + 1, end - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return value;
    }
    return {};
}

}  // namespace

// Sends everything or returns false, when part of the bytes may already be out. Each wait for
// buffer space lasts at most 20 seconds, and MSG_NOSIGNAL makes a closed peer an error instead of
// a SIGPIPE that would end the process.
bool HostileSignalServer::Connection::writeAll(const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, 20000) <= 0) return false;
        const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool HostileSignalServer::Connection::sendFrame(uint8_t opcode, const std::string& payload, bool masked, uint8_t rsv) {
    std::string frame;
    // FIN is the top bit, then come three reserved bits and the opcode: a binary frame gives 0x82,
    // and with rsv 4 it gives 0xC2.
    frame.push_back(static_cast<char>(0x80 | ((rsv & 7) << 4) | (opcode & 0x0f)));
    const uint8_t maskBit = masked ? 0x80 : 0;
    // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or an 8-byte
    // big-endian length. A payload of 300 bytes is announced as 126, 0x01, 0x2C.
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(maskBit | payload.size()));
    } else if (payload.size() <= 0xffff) {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    if (masked) {
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(key, 4);
        for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    } else {
        frame += payload;
    }
    return writeAll(frame);
}

bool HostileSignalServer::Connection::sendResponse(const SignalResponse& response) {
    std::string bytes;
    response.SerializeToString(&bytes);
    return sendFrame(binary, bytes);
}

bool HostileSignalServer::Connection::sendClose(uint16_t code, const std::string& reason) {
    std::string payload;
    // The code goes out high byte first, so 1000 becomes 0x03 0xE8. A close frame without a full
    // code has to go through sendFrame.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload += reason;
    return sendFrame(close, payload);
}

// Takes exactly `size` bytes from the front of pending_, receiving until there are enough: with 5
// pending and 2 asked for, 3 stay for the next call. On failure, what has arrived stays in
// pending_.
bool HostileSignalServer::Connection::readExact(char* data, size_t size, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pending_.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size), data);
    pending_.erase(0, size);
    return true;
}

std::optional<HostileSignalServer::Connection::Frame> HostileSignalServer::Connection::readFrame(double seconds) {
    unsigned char head[2];
    if (!readExact(reinterpret_cast<char*>(head), 2, seconds)) return std::nullopt;
    uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
        unsigned char extended[8];
        const size_t bytes = length == 126 ? 2 : 8;
        if (!readExact(reinterpret_cast<char*>(extended), bytes, seconds)) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
    }
    char key[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) && !readExact(key, 4, seconds)) return std::nullopt;
    // Checked before the resize, so that a length field alone cannot make the test allocate more
    // than 64 MiB.
    if (length > (64u << 20)) return std::nullopt;
    Frame frame;
    frame.opcode = head[0] & 0x0f;
    frame.payload.resize(length);
    if (length && !readExact(frame.payload.data(), length, seconds)) return std::nullopt;
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    return frame;
}

std::optional<SignalRequest> HostileSignalServer::Connection::waitForRequest(
    const std::function<bool(const SignalRequest&)>& match, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        auto frame = readFrame(left);
        if (!frame) return std::nullopt;
        // Other frames and requests that do not match are consumed and dropped, so a script that
        // waits for several requests must ask for them in the order they arrive. Pings are not
        // answered here.
        if (frame->opcode != binary) continue;
        SignalRequest request;
        if (request.ParseFromString(frame->payload) && match(request)) return request;
    }
}

// Shuts down only the sending side: the client reads end of file, while frames it still sends can
// be read. The descriptor stays open for the destructor to close.
void HostileSignalServer::Connection::hangUp() { ::shutdown(fd_, SHUT_WR); }

HostileSignalServer::HostileSignalServer(Script script) : script_(std::move(script)) {
    const auto listener = listenOnLoopback("HostileSignalServer");
    listener_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { serve(); });
}

HostileSignalServer::~HostileSignalServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, fds_ and threads_ no longer grow, so the loops below reach
    // every connection.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Wakes every script still reading or writing: its socket fails.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    // Closed only after the joins: a descriptor number freed earlier could be reused while a
    // script still works on it.
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
}

SignalResponse HostileSignalServer::joinResponse(const std::string& identity) {
    SignalResponse response;
    auto* join = response.mutable_join();
    join->mutable_room()->set_sid("RM_hostile");
    join->mutable_room()->set_name("hostile");
    join->mutable_participant()->set_sid("PA_" + identity);
    join->mutable_participant()->set_identity(identity);
    join->set_server_version("1.5.0");
    join->set_subscriber_primary(true);
    join->set_ping_interval(5);
    join->set_ping_timeout(15);
    join->mutable_server_info()->set_version("1.5.0");
    join->mutable_server_info()->set_protocol(8);
    return response;
}

void HostileSignalServer::serve() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { handle(fd); });
    }
}

void HostileSignalServer::handle(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string head;
    char buffer[4096];
    pollfd readable{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::poll(&readable, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // Bytes after the blank line already belong to the client's first frames; readExact takes them
    // from pending_ before it receives more. The head keeps its last line break for headerValue.
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    std::string target;
    // "GET /rtc?a=1 HTTP/1.1" gives "/rtc?a=1".
    if (const size_t space = head.find(' '); space != std::string::npos) {
        target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    }
    Connection connection(fd, target);
    connection.pending_ = std::move(rest);
    const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " +
                                 acceptKey(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
    if (!connection.writeAll(response)) return;
    ++connections_;
    script_(connection);
}

}  // namespace pelorix::testing
