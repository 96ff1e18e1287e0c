#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// One value behind its own lock. Every access takes the lock for its duration; mutate() runs a
// whole read-modify-write step under it, so a check and the change it leads to are one step.
template <class Value>
class Atomic {
public:
    explicit Atomic(Value value = Value()) : value_(std::move(value)) {}
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;

    Value load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(Value value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs fn(value) under the lock and gives its result.
    template <class F>
    auto mutate(F&& fn) -> std::invoke_result_t<F&, Value&> {
        std::lock_guard lock(mutex_);
        return fn(value_);
    }

private:
    mutable platform::Mutex mutex_;
    Value value_ GUARDED_BY(mutex_);
};

}  // namespace pelorix::sdk
