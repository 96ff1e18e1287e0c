#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::logging {

enum class Level { trace = 0, debug, info, notice, warning, error, critical };

// "trace", "debug", "info", "notice", "warning", "error", "critical".
std::string_view levelName(Level level);

// Receives the records of one logger.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual Level logLevel() const = 0;
    virtual void log(Level level, const std::string& message, const std::string& source, const char* file,
                     const char* function, unsigned line) = 0;
};

// Writes one line per record: local time ("%Y-%m-%dT%H:%M:%S%z"), level, label, " :", " [", source,
// "] ", message. Lines from different threads never interleave.
class StreamLogHandler final : public LogHandler {
public:
    static std::shared_ptr<StreamLogHandler> standardOutput(std::string label, Level level = Level::info);
    StreamLogHandler(std::string label, Level level, std::ostream& out);

    Level logLevel() const override { return level_; }
    void log(Level level, const std::string& message, const std::string& source, const char* file,
             const char* function, unsigned line) override;

    // The line as written, without the final line feed; `time` is seconds since the Unix epoch.
    std::string format(double time, Level level, const std::string& message, const std::string& source) const;

private:
    std::string label_;
    Level level_;
    std::ostream& out_;
};

using HandlerFactory = std::function<std::shared_ptr<LogHandler>(const std::string& label)>;

// The process-wide handler factory. Without set-up it makes standard-output handlers at level info.
class LoggingSystem {
public:
    // Installs the factory; accepted once per process. A later call changes nothing and returns false.
    static bool bootstrap(HandlerFactory factory);
    static std::shared_ptr<LogHandler> makeHandler(const std::string& label);
    // Replaces the factory whatever came before; tests only.
    static void bootstrapForTesting(HandlerFactory factory);
};

// A named logger. Its handler is made from the factory in force when the logger is made, and kept.
class Logger {
public:
    explicit Logger(std::string label);
    const std::string& label() const { return label_; }
    std::shared_ptr<LogHandler> handler() const;
    void log(Level level, const std::string& message, const std::string& source, const char* file,
             const char* function, unsigned line) const;
    // Swaps the handler; tests only.
    void setHandlerForTesting(std::shared_ptr<LogHandler> handler);

private:
    std::string label_;
    mutable platform::Mutex mutex_;
    std::shared_ptr<LogHandler> handler_ GUARDED_BY(mutex_);
};

}  // namespace platform::logging
