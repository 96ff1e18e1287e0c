#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

namespace detail {
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <class T>
concept Describable = requires(const T& v) {
    { v.description() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// The container of one owner's mutable state. Reads run side by side on the container's own
// concurrent queue ("PelorixSDK.state"); writes run alone, in the order submitted, and each
// successful write calls onMutate(new, old) inside the write.
//
// A block or callback must not call a synchronous operation of its own container (read, get,
// readCopy, mutate, description): such a call fails at once with DispatchDeadlockError.
// mutateAsync only queues and may be called from anywhere.
template <class T>
class StateSync {
public:
    using OnMutate = std::function<void(const T& newValue, const T& oldValue)>;

    explicit StateSync(T initial, OnMutate onMutate = nullptr)
        : core_(std::make_shared<Core>(std::move(initial), std::move(onMutate))) {}

    StateSync(const StateSync&) = delete;
    StateSync& operator=(const StateSync&) = delete;

    // Runs block(value&) alone and returns its result. A block that throws passes its exception on,
    // keeps what it changed before throwing, and makes no callback.
    template <class F>
    auto mutate(F&& block) -> std::invoke_result_t<F&, T&> {
        return core_->queue->syncBarrier([&]() -> decltype(auto) { return core_->write(block); });
    }

    // Queues a write and returns at once. Dropped when the container is gone before it runs.
    void mutateAsync(std::function<void(T&)> block) {
        std::weak_ptr<Core> weak = core_;
        core_->queue->asyncBarrier([weak, block = std::move(block)] {
            if (auto core = weak.lock()) core->write(block);
        });
    }

    template <class F>
    auto read(F&& block) const -> std::invoke_result_t<F&, const T&> {
        return core_->queue->sync([&]() -> decltype(auto) { return block(std::as_const(core_->value)); });
    }

    T readCopy() const {
        return core_->queue->sync([&] { return core_->value; });
    }

    // One field's current value: `_state.get(&State::connectionState)`.
    template <class M>
    M get(M T::*field) const {
        return core_->queue->sync([&] { return core_->value.*field; });
    }

    std::string description() const {
        return "StateSync(" + read([](const T& v) { return describe(v); }) + ")";
    }

    // Assign once, in the owner's constructor, before the container is used on another thread.
    void setOnMutate(OnMutate callback) { core_->onMutate = std::move(callback); }
    const OnMutate& onMutate() const { return core_->onMutate; }

private:
    struct Core {
        Core(T v, OnMutate cb)
            : queue(platform::dispatch::DispatchQueue::concurrent("PelorixSDK.state")),
              value(std::move(v)),
              onMutate(std::move(cb)) {}

        template <class F>
        decltype(auto) write(F& block) {
            T old = value;
            if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
                block(value);
                if (onMutate) onMutate(T(value), old);
            } else {
                decltype(auto) result = block(value);
                if (onMutate) onMutate(T(value), old);
                return result;
            }
        }

        std::shared_ptr<platform::dispatch::DispatchQueue> queue;
        T value;
        OnMutate onMutate;
    };

    static std::string describe(const T& v) {
        if constexpr (detail::Describable<T>) {
            return v.description();
        } else if constexpr (detail::Streamable<T>) {
            std::ostringstream os;
            os << v;
            return os.str();
        } else {
            return "...";
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace pelorix::sdk
