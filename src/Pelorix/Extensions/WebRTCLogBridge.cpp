#include "Pelorix/Extensions/WebRTCLogBridge.h"

#include <algorithm>
#include <mutex>

namespace pelorix::sdk {

using platform::webrtc::RTCCallbackLogger;
using platform::webrtc::RTCLoggingSeverity;

LogLevel WebRTCLogBridge::levelFor(RTCLoggingSeverity severity) {
    switch (severity) {
        case RTCLoggingSeverity::verbose: return LogLevel::trace;
        case RTCLoggingSeverity::info: return LogLevel::debug;
        case RTCLoggingSeverity::warning: return LogLevel::warning;
        case RTCLoggingSeverity::error:
        case RTCLoggingSeverity::none: return LogLevel::error;
    }
    return LogLevel::error;
}

namespace {

// libwebrtc lines that are no fault, at the level they are written at (below warning). Each is
// matched by a part of its text.
struct BenignLine {
    const char* text;
    LogLevel level;
};
constexpr BenignLine benignLines[] = {
    // Every video sender starts without a configured maximum; the encoder then takes its default.
    {"Initial encoder max bitrate = -1 which is <= 0!", LogLevel::debug},
    // The data channels' association, closed by one side on a clean close. libwebrtc words it
    // twice: the SCTP socket's "Received ABORT (User-Initiated Abort, reason=Close called) - closing
    // connection." and the transport's "->OnAborted(error=..., message=User-Initiated Abort, ...)".
    {"User-Initiated Abort, reason=Close called", LogLevel::debug},
    // The data channels closed after our leave: the server has already closed its side of the
    // association in answer to the leave, so their streams cannot be reset any more.
    {"message=Can't reset streams as the socket is not connected", LogLevel::debug},
    // An answer finished after its connection was closed (the call ended in between).
    {"Failed to set local answer sdp: Called in wrong state: closed", LogLevel::debug},
};

}  // namespace

LogLevel WebRTCLogBridge::levelFor(RTCLoggingSeverity severity, const std::string& message) {
    const LogLevel level = levelFor(severity);
    for (const auto& benign : benignLines) {
        if (message.find(benign.text) != std::string::npos) return std::min(level, benign.level);
    }
    return level;
}

RTCLoggingSeverity WebRTCLogBridge::severityFor(LogLevel threshold) {
    switch (threshold) {
        case LogLevel::trace: return RTCLoggingSeverity::verbose;
        case LogLevel::debug: return RTCLoggingSeverity::info;
        case LogLevel::info:
        case LogLevel::notice:
        case LogLevel::warning: return RTCLoggingSeverity::warning;
        case LogLevel::error:
        case LogLevel::critical: return RTCLoggingSeverity::error;
    }
    return RTCLoggingSeverity::warning;
}

void WebRTCLogBridge::start() {
    // Kept for the life of the process: libwebrtc's threads may log until exit.
    static auto* bridge = new RTCCallbackLogger();
    auto handler = logger().handler();
    bridge->setSeverity(handler ? severityFor(handler->logLevel()) : RTCLoggingSeverity::none);
    static std::once_flag once;
    std::call_once(once, [] {
        bridge->start([](const std::string& message, RTCLoggingSeverity severity, const std::string& file, int line) {
            // The handler is read per line, so a swapped handler gets the lines from then on.
            auto handler = logger().handler();
            const LogLevel level = levelFor(severity, message);
            if (!handler || level < handler->logLevel()) return;
            // A line of several lines becomes one record per line, each with the full prefix.
            const std::string prefix = file.empty() ? std::string() : file + ":" + std::to_string(line) + ": ";
            const unsigned sourceLine = static_cast<unsigned>(line > 0 ? line : 0);
            size_t begin = 0;
            while (begin <= message.size()) {
                size_t end = message.find('\n', begin);
                if (end == std::string::npos) end = message.size();
                std::string part = message.substr(begin, end - begin);
                if (!part.empty() && part.back() == '\r') part.pop_back();
                if (!part.empty()) handler->log(level, prefix + part, "libwebrtc", file.c_str(), "", sourceLine);
                begin = end + 1;
            }
        });
    });
}

}  // namespace pelorix::sdk
