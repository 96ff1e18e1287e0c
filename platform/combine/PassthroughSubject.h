#pragma once
// A publisher that hands each sent value to its current subscribers, on the sending thread, in
// the order they subscribed. A subscriber added or cancelled while a value is being sent takes
// effect from the next value; once its cancellable is gone, a subscriber is never called again
// (a call already running may finish). Safe from any thread. PassthroughSubject<void> sends
// bare signals.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/combine/AnyCancellable.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::combine {

namespace detail {
template <class T>
struct ReceiverOf {
    using type = std::function<void(const T&)>;
};
template <>
struct ReceiverOf<void> {
    using type = std::function<void()>;
};
}  // namespace detail

template <class T>
class PassthroughSubject {
    using Receiver = typename detail::ReceiverOf<T>::type;

public:
    PassthroughSubject() : core_(std::make_shared<Core>()) {}

    // Subscribes; the subscription lasts as long as the returned cancellable.
    [[nodiscard]] AnyCancellable sink(Receiver receiver) {
        auto entry = std::make_shared<Entry>(Entry{std::move(receiver), true});
        {
            std::lock_guard lock(core_->mutex);
            core_->entries.push_back(entry);
        }
        return AnyCancellable([weakCore = std::weak_ptr<Core>(core_), weakEntry = std::weak_ptr<Entry>(entry)] {
            auto core = weakCore.lock();
            auto e = weakEntry.lock();
            if (!core || !e) return;
            std::lock_guard lock(core->mutex);
            e->active = false;
            std::erase(core->entries, e);
        });
    }

    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void send() {
        for (auto& e : snapshot()) {
            if (isActive(*e)) e->receiver();
        }
    }
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void send(const U& value) {
        for (auto& e : snapshot()) {
            if (isActive(*e)) e->receiver(value);
        }
    }

    size_t subscriberCount() const {
        std::lock_guard lock(core_->mutex);
        return core_->entries.size();
    }

private:
    struct Entry {
        Receiver receiver;
        bool active;  // guarded by the Core's mutex
    };
    struct Core {
        mutable platform::Mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries GUARDED_BY(mutex);
    };
    std::vector<std::shared_ptr<Entry>> snapshot() const {
        std::lock_guard lock(core_->mutex);
        return core_->entries;
    }
    bool isActive(const Entry& e) const {
        std::lock_guard lock(core_->mutex);
        return e.active;
    }

    std::shared_ptr<Core> core_;
};

}  // namespace platform::combine
