/*
 * Builds a debug line at most once and hands it to the logging facade, the observer or both. The
 * observer sits in a mutex-guarded slot that is created on first use, so logging also works during
 * static initialisation.
 */
#include "platform/host/Logger.h"

#include <memory>
#include <mutex>

#include "platform/logging/Logging.h"

namespace olvex::core {

namespace {
std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}
Logger::Observer& observerSlot() {
    static Logger::Observer observer;
    return observer;
}
const platform::logging::Logger& facade() {
    static const platform::logging::Logger logger("OlvexCoreSDK");
    return logger;
}
// Needs a non-null pointer, as std::rethrow_exception requires one; d() checks that first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}
}  // namespace

void Logger::d(const std::string& tag, const Message& message, const Message& extra, std::exception_ptr error) {
    Observer observer;
    {
        // Copied out so that the observer runs without the lock and may itself log or call
        // setObserver.
        std::lock_guard lock(observerMutex());
        observer = observerSlot();
    }
    auto handler = facade().handler();
    const bool facadeWants = handler && handler->logLevel() <= platform::logging::Level::debug;
    if (!observer && !facadeWants) return;
    std::string text = message ? message() : std::string();
    if (extra) text += " " + extra();
    if (error) text += " error: " + describe(error);
    if (facadeWants) facade().log(platform::logging::Level::debug, text, tag, __FILE__, "d", __LINE__);
    if (observer) observer(tag, text);
}

void Logger::setObserver(Observer observer) {
    std::lock_guard lock(observerMutex());
    observerSlot() = std::move(observer);
}

}  // namespace olvex::core
