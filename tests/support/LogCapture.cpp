/*
 * Swaps a logger's handler for one that keeps records in memory, and puts the old one back on
 * destruction. Logging threads enter through Handler::log and the test through LogCapture; both
 * share the Handler and take its mutex. Searches work on a copy of the records.
 */
#include "support/LogCapture.h"

#include <utility>

namespace pelorix::testing {

struct LogCapture::Handler final : platform::logging::LogHandler {
    explicit Handler(platform::logging::Level l) : level(l) {}
    platform::logging::Level logLevel() const override { return level; }
    void log(platform::logging::Level l, const std::string& message, const std::string& source, const char*,
             const char*, unsigned) override {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex);
            records.push_back({l, message, source});
            // The action is taken out under the lock, so it runs at most once, and is called after
            // the unlock: it may log or read the capture, which would deadlock on this mutex.
            if (onText && message.find(trigger) != std::string::npos) action = std::exchange(onText, nullptr);
        }
        if (action) action();
    }
    platform::logging::Level level;
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
    std::string trigger;
    std::function<void()> onText;
};

// Replaces an action that is still waiting. Records kept earlier are not searched.
void LogCapture::onceOn(std::string text, std::function<void()> action) {
    std::lock_guard lock(handler_->mutex);
    handler_->trigger = std::move(text);
    handler_->onText = std::move(action);
}

LogCapture::LogCapture(platform::logging::Level level) : LogCapture(pelorix::sdk::logger(), level) {}

LogCapture::LogCapture(platform::logging::Logger& logger, platform::logging::Level level)
    : logger_(logger), handler_(std::make_shared<Handler>(level)) {
    previous_ = logger_.handler();
    logger_.setHandlerForTesting(handler_);
}

// Captures of one logger must end in reverse order of creation, or the last to end puts back the
// handler of one already gone.
LogCapture::~LogCapture() { logger_.setHandlerForTesting(previous_); }

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    for (auto& r : records()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    for (auto& r : records()) {
        if (r.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(handler_->mutex);
    handler_->records.clear();
}

}  // namespace pelorix::testing
