#include "Pelorix/Extensions/WebRTCLogBridge.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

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

namespace {

// At most this many different lines are followed at once; further ones are written without a count.
constexpr size_t kMaxFollowedLines = 1024;

// Where the repeat counts are written when a window ends; kept for the process.
const std::shared_ptr<platform::dispatch::DispatchQueue>& countQueue() {
    static auto* queue = new std::shared_ptr<platform::dispatch::DispatchQueue>(
        platform::dispatch::DispatchQueue::serial("pelorix.webrtc-log"));
    return *queue;
}

// One record per line of `text`, each with the full prefix.
void writeLines(platform::logging::LogHandler& handler, LogLevel level, const std::string& prefix,
                const std::string& text, const std::string& file, unsigned sourceLine) {
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(begin, end - begin);
        if (!part.empty() && part.back() == '\r') part.pop_back();
        if (!part.empty()) handler.log(level, prefix + part, "libwebrtc", file.c_str(), "", sourceLine);
        begin = end + 1;
    }
}

}  // namespace

struct WebRTCLogBridge::Sink::State {
    // A line written within its window, and how many of its repeats were left out since.
    struct Followed {
        LogLevel level;
        std::string prefix;
        std::string firstLine;  // of the text, for the count's record
        std::string file;
        unsigned sourceLine;
        double windowEnd;
        uint64_t leftOut = 0;
    };

    double window;
    std::mutex mutex;  // held while writing, so that a count follows the line it counts
    std::map<std::string, Followed> followed;  // by level and full text
    bool flushScheduled = false;

    // Callers hold `mutex`. Writes the counts of the windows ended by `now` and forgets those lines.
    void endWindows(double now) {
        auto handler = logger().handler();
        for (auto it = followed.begin(); it != followed.end();) {
            if (it->second.windowEnd > now) {
                ++it;
                continue;
            }
            const auto& f = it->second;
            if (f.leftOut > 0 && handler && f.level >= handler->logLevel()) {
                handler->log(f.level,
                             f.prefix + f.firstLine + " (" + std::to_string(f.leftOut) +
                                 (f.leftOut == 1 ? " repeat" : " repeats") + " left out)",
                             "libwebrtc", f.file.c_str(), "", f.sourceLine);
            }
            it = followed.erase(it);
        }
    }
};

std::shared_ptr<WebRTCLogBridge::Sink> WebRTCLogBridge::Sink::create(double repeatWindowSeconds) {
    return std::shared_ptr<Sink>(new Sink(repeatWindowSeconds));
}

WebRTCLogBridge::Sink::Sink(double repeatWindowSeconds) : state_(std::make_unique<State>()) {
    state_->window = repeatWindowSeconds;
}

WebRTCLogBridge::Sink::~Sink() = default;

void WebRTCLogBridge::Sink::receive(const std::string& message, RTCLoggingSeverity severity, const std::string& file,
                                    int line) {
    // The handler is read per line, so a swapped handler gets the lines from then on.
    auto handler = logger().handler();
    const LogLevel level = levelFor(severity, message);
    if (!handler || level < handler->logLevel()) return;
    const std::string prefix = file.empty() ? std::string() : file + ":" + std::to_string(line) + ": ";
    const unsigned sourceLine = static_cast<unsigned>(line > 0 ? line : 0);
    std::string key = std::to_string(static_cast<int>(level)) + " " + prefix + message;

    std::lock_guard lock(state_->mutex);
    const double now = platform::dispatch::Clock::now();
    state_->endWindows(now);
    if (auto it = state_->followed.find(key); it != state_->followed.end()) {
        if (++it->second.leftOut == 1 && !state_->flushScheduled) {
            state_->flushScheduled = true;
            std::weak_ptr<Sink> weak = weak_from_this();
            countQueue()->asyncAfter(std::max(0.0, it->second.windowEnd - now), [weak] {
                if (auto self = weak.lock()) self->flush();
            });
        }
        return;
    }
    if (state_->followed.size() < kMaxFollowedLines) {
        State::Followed f{level, prefix, message.substr(0, message.find('\n')), file, sourceLine, now + state_->window};
        if (!f.firstLine.empty() && f.firstLine.back() == '\r') f.firstLine.pop_back();
        state_->followed.emplace(std::move(key), std::move(f));
    }
    writeLines(*handler, level, prefix, message, file, sourceLine);
}

void WebRTCLogBridge::Sink::flush() {
    std::lock_guard lock(state_->mutex);
    state_->flushScheduled = false;
    const double now = platform::dispatch::Clock::now();
    state_->endWindows(now);
    // Lines still in their window with repeats left out get their count at its end.
    double next = -1;
    for (const auto& [key, f] : state_->followed) {
        if (f.leftOut > 0 && (next < 0 || f.windowEnd < next)) next = f.windowEnd;
    }
    if (next < 0) return;
    state_->flushScheduled = true;
    std::weak_ptr<Sink> weak = weak_from_this();
    countQueue()->asyncAfter(std::max(0.0, next - now), [weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

void WebRTCLogBridge::start() {
    // Kept for the life of the process: libwebrtc's threads may log until exit.
    static auto* bridge = new RTCCallbackLogger();
    static auto* sink = new std::shared_ptr<Sink>(Sink::create());
    auto handler = logger().handler();
    bridge->setSeverity(handler ? severityFor(handler->logLevel()) : RTCLoggingSeverity::none);
    static std::once_flag once;
    std::call_once(once, [] {
        bridge->start([](const std::string& message, RTCLoggingSeverity severity, const std::string& file, int line) {
            (*sink)->receive(message, severity, file, line);
        });
    });
}

}  // namespace pelorix::sdk
