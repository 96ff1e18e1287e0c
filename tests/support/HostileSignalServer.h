#pragma once
// A signalling server that speaks WebSocket by hand on an ephemeral loopback port, for tests that
// need frames no well-behaved WebSocket library writes: masked server frames, reserved opcodes or
// bits, close frames with a malformed payload, oversize frames, a connection that stays open after
// its close frame. It takes every upgrade (answering the key as the protocol asks) and hands the
// connection to the test's script on a thread of its own; the script writes frames and reads the
// client's. Stops, closes every connection and joins its threads when destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace pelorix::testing {

class HostileSignalServer {
public:
    // One accepted connection, upgraded. Frames are written as given: nothing checks them.
    class Connection {
    public:
        enum Opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
        struct Frame {
            uint8_t opcode = 0;
            std::string payload;
        };

        explicit Connection(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}
        // The request target of the upgrade (path and query).
        const std::string& target() const { return target_; }

        // One frame: FIN set, `opcode`, the reserved bits `rsv` (0..7), masked with a fixed key when
        // `masked` (which a server must never do). Returns whether every byte was written.
        bool sendFrame(uint8_t opcode, const std::string& payload, bool masked = false, uint8_t rsv = 0);
        bool sendResponse(const SignalResponse& response);
        // A close frame with `code` and `reason` as they are (no check that the reason is UTF-8).
        bool sendClose(uint16_t code, const std::string& reason);
        // Reads the next frame of the client (unmasked), waiting up to `seconds`; none at the limit or
        // when the connection ended.
        std::optional<Frame> readFrame(double seconds);
        // Reads client frames, up to `seconds`, until a binary one decodes as a request that matches.
        std::optional<SignalRequest> waitForRequest(const std::function<bool(const SignalRequest&)>& match, double seconds);
        // The end of file: the server's side of the TCP connection closes (no close frame).
        void hangUp();

    private:
        friend class HostileSignalServer;
        bool writeAll(const std::string& bytes);
        bool readExact(char* data, size_t size, double seconds);
        int fd_;
        std::string target_;
        std::string pending_;  // bytes read past the last frame
    };

    using Script = std::function<void(Connection&)>;

    // `script` runs once per accepted connection, on that connection's thread; the connection stays
    // open after it returns until the server stops or the client closes it.
    explicit HostileSignalServer(Script script);
    ~HostileSignalServer();
    HostileSignalServer(const HostileSignalServer&) = delete;
    HostileSignalServer& operator=(const HostileSignalServer&) = delete;

    // "ws://127.0.0.1:<port>".
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

    // A join response as a server of the protocol sends it (room, participant, ping settings).
    static SignalResponse joinResponse(const std::string& identity = "alice");

private:
    void serve();
    void handle(int fd);

    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace pelorix::testing
