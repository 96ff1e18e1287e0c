#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Support/Loggable.h"
#include "platform/logging/Logging.h"

namespace pelorix::testing {

struct CapturedRecord {
    platform::logging::Level level;
    std::string message;
    std::string source;
};

// Routes the package logger (or another logger) to memory for the life of the object (threshold
// `level`), then restores it.
class LogCapture {
public:
    explicit LogCapture(platform::logging::Level level = platform::logging::Level::trace);
    explicit LogCapture(platform::logging::Logger& logger,
                        platform::logging::Level level = platform::logging::Level::trace);
    ~LogCapture();
    std::vector<CapturedRecord> records() const;
    std::vector<std::string> messages() const;
    // Whether any captured message contains `text`.
    bool contains(const std::string& text) const;
    // How many captured messages contain `text`.
    size_t count(const std::string& text) const;
    void clear();
    // Runs `action` once, on the logging thread right after the record is kept (no lock held), when
    // a message containing `text` is logged: a test's step at a known point of the code under test.
    void onceOn(std::string text, std::function<void()> action);

private:
    struct Handler;
    platform::logging::Logger& logger_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<platform::logging::LogHandler> previous_;
};

}  // namespace pelorix::testing
