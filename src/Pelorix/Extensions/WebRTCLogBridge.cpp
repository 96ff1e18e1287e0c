#include "Pelorix/Extensions/WebRTCLogBridge.h"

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
            const LogLevel level = levelFor(severity);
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
