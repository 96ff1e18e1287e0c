#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::uikit {

// Names of the application life-cycle notifications.
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";

// A process-wide broadcast of named notifications. Observer blocks run on the queue given when they
// were added (the main queue for the application's notifications), or on the posting thread when none.
class NotificationCenter {
public:
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    Token addObserver(std::string name, std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                      std::function<void(const std::string& name)> block);
    void removeObserver(Token token);
    void post(const std::string& name);

private:
    struct Observer {
        Token token;
        std::string name;
        std::shared_ptr<platform::dispatch::DispatchQueue> queue;
        std::function<void(const std::string&)> block;
    };
    platform::Mutex mutex_;
    std::vector<Observer> observers_ GUARDED_BY(mutex_);
    Token next_ GUARDED_BY(mutex_) = 1;
};

}  // namespace platform::uikit
