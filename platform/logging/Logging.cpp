/*
 * Formats log records as text lines and chooses the handler behind each logger. A Logger asks
 * LoggingSystem for a handler once, when constructed, so a factory installed later does not affect
 * it. Each record is then checked against the handler's level and passed on. The factory slot and
 * the output mutex are shared by the whole process.
 */
#include "platform/logging/Logging.h"
#include "platform/logging/OutputLock.h"

#include <chrono>
#include <ctime>
#include <iostream>

#include "platform/dispatch/Clock.h"

namespace platform::logging {
namespace {

// The flag is kept apart from the factory because bootstrapForTesting sets only the factory: a
// later bootstrap is still accepted.
struct FactorySlot {
    platform::Mutex mutex;
    HandlerFactory factory GUARDED_BY(mutex);
    bool bootstrapped GUARDED_BY(mutex) = false;
};

FactorySlot& factorySlot() {
    // Never deleted, so loggers used during static destruction still find a live slot.
    static auto* slot = new FactorySlot();
    return *slot;
}

}  // namespace

std::mutex& outputMutex() {
    // Guards no field: it keeps the lines written to one stream whole.
    static auto* m = new std::mutex();
    return *m;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::notice: return "notice";
        case Level::warning: return "warning";
        case Level::error: return "error";
        case Level::critical: return "critical";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

std::shared_ptr<StreamLogHandler> StreamLogHandler::standardOutput(std::string label, Level level) {
    return std::make_shared<StreamLogHandler>(std::move(label), level, std::cout);
}

StreamLogHandler::StreamLogHandler(std::string label, Level level, std::ostream& out)
    : label_(std::move(label)), level_(level), out_(out) {}

std::string StreamLogHandler::format(double time, Level level, const std::string& message,
                                     const std::string& source) const {
    // The cast drops the fraction: 12.9 becomes 12.
    std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string line;
    // The extra 64 bytes cover a 24-character stamp, a level of up to 8 and 8 separator
    // characters, leaving 24 for the source; a longer source only makes the string grow.
    line.reserve(message.size() + label_.size() + 64);
    // With label "net", source "core" and message "up" at info, the stamp is followed by " info
    // net : [core] up".
    line.append(stamp).append(" ").append(levelName(level)).append(" ").append(label_).append(" :");
    line.append(" [").append(source).append("] ").append(message);
    return line;
}

void StreamLogHandler::log(Level level, const std::string& message, const std::string& source, const char*,
                           const char*, unsigned) {
    auto line = format(platform::dispatch::Clock::wallNow(), level, message, source);
    // The line feed joins the text before the lock is taken, so the mutex is held only for the
    // write and flush.
    line.push_back('\n');
    std::lock_guard lock(outputMutex());
    out_ << line << std::flush;
}

bool LoggingSystem::bootstrap(HandlerFactory factory) {
    auto& slot = factorySlot();
    std::lock_guard lock(slot.mutex);
    if (slot.bootstrapped) return false;
    slot.factory = std::move(factory);
    slot.bootstrapped = true;
    return true;
}

void LoggingSystem::bootstrapForTesting(HandlerFactory factory) {
    auto& slot = factorySlot();
    std::lock_guard lock(slot.mutex);
    slot.factory = std::move(factory);
}

std::shared_ptr<LogHandler> LoggingSystem::makeHandler(const std::string& label) {
    HandlerFactory factory;
    {
        auto& slot = factorySlot();
        std::lock_guard lock(slot.mutex);
        // Copied so that the factory runs outside the lock; a factory that creates a Logger itself
        // would otherwise lock this mutex again on the same thread.
        factory = slot.factory;
    }
    if (factory) {
        // A factory that gives null falls through to standard output.
        if (auto handler = factory(label)) return handler;
    }
    return StreamLogHandler::standardOutput(label, Level::info);
}

// Uses label_, not the moved-from parameter; label_ is declared first and so is initialized first.
Logger::Logger(std::string label) : label_(std::move(label)), handler_(LoggingSystem::makeHandler(label_)) {}

std::shared_ptr<LogHandler> Logger::handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

void Logger::log(Level level, const std::string& message, const std::string& source, const char* file,
                 const char* function, unsigned line) const {
    // The local shared_ptr keeps the handler alive if another thread swaps it during the call. A
    // null handler drops the record.
    auto h = handler();
    if (h && level >= h->logLevel()) h->log(level, message, source, file, function, line);
}

void Logger::setHandlerForTesting(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

}  // namespace platform::logging
