/*
 * Passes a text to the package logger's handler, unless there is none or the level is below the
 * handler's own.
 */
#include "Pelorix/Broadcast/BroadcastLog.h"

#include <string>

namespace pelorix::sdk {

void broadcastLog(std::string_view message, LogLevel level, const char* file, const char* function, unsigned line) {
    auto handler = logger().handler();
    if (!handler || level < handler->logLevel()) return;
    std::string_view path = file ? file : "";
    // "Pelorix/Broadcast/A.cpp" gives "Pelorix"; a path without a slash gives "n/a".
    auto slash = path.find('/');
    std::string source = slash == std::string_view::npos ? "n/a" : std::string(path.substr(0, slash));
    handler->log(level, std::string(message), source, file, function, line);
}

}  // namespace pelorix::sdk
