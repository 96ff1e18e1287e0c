/*
 * Keeps a mutex-guarded list of observers and delivers posts to those whose name matches, in the
 * order they were added. Blocks without a queue finish before post() returns; the others are
 * handed to their queue.
 */
#include "platform/uikit/NotificationCenter.h"

#include <algorithm>

namespace platform::uikit {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so it stays usable while other static objects are destroyed.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name,
                                                          std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                                                          std::function<void(const std::string&)> block) {
    std::lock_guard lock(mutex_);
    Token token = next_++;
    observers_.push_back(Observer{token, std::move(name), std::move(queue), std::move(block)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const Observer& o) { return o.token == token; });
}

void NotificationCenter::post(const std::string& name) {
    // Copied so that blocks run without the lock and may add or remove observers themselves. An
    // observer removed after the copy can still be called once.
    std::vector<Observer> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_) {
            if (o.name == name) matching.push_back(o);
        }
    }
    for (auto& o : matching) {
        if (o.queue) {
            o.queue->async([block = o.block, name] { block(name); });
        } else {
            o.block(name);
        }
    }
}

}  // namespace platform::uikit
