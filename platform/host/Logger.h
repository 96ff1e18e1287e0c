#pragma once
// The host SDK's debug log. Call modules pass their tag and a closure that gives the text; the
// closure runs only when the line is written. Lines go through the logging facade (label
// "OlvexCoreSDK", level debug) and to the observer a host may install. Safe from any thread.

#include <exception>
#include <functional>
#include <string>

namespace olvex::core {

class Logger {
public:
    using Message = std::function<std::string()>;
    // Receives every line (tag, text) on the logging thread; for hosts that show or keep the log.
    using Observer = std::function<void(const std::string& tag, const std::string& message)>;

    static void d(const std::string& tag, const Message& message, const Message& extra = nullptr,
                  std::exception_ptr error = nullptr);

    // Installs (or, with an empty function, removes) the observer.
    static void setObserver(Observer observer);
};

}  // namespace olvex::core
