#pragma once

#include <string_view>

#include "Pelorix/Support/Loggable.h"

namespace pelorix::sdk {

// Logs the bare text through the package logger, without type, function or metadata: the form
// that every broadcast class uses (both in the app and in the extension).
void broadcastLog(std::string_view message, LogLevel level = LogLevel::debug, const char* file = __builtin_FILE(),
                  const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE());

}  // namespace pelorix::sdk
