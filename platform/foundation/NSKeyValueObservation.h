#pragma once
// The token of one key-value observation: while it lives, the observed object calls the observer
// on every change of the observed property. invalidate() (or destroying the token) ends it; a call
// already under way on another thread may still finish. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::foundation {

// When an observer is called: with the value at the moment of observing (initial) and/or on each
// new value (new_).
enum NSKeyValueObservingOptions : unsigned { NSKeyValueObservingOptionNew = 1, NSKeyValueObservingOptionOld = 2,
                                             NSKeyValueObservingOptionInitial = 4 };

// One change of an observed property; a value is absent when the options did not ask for it.
template <class T>
struct NSKeyValueObservedChange {
    std::optional<T> newValue;
    std::optional<T> oldValue;
};

class NSKeyValueObservation {
public:
    explicit NSKeyValueObservation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~NSKeyValueObservation() { invalidate(); }
    NSKeyValueObservation(const NSKeyValueObservation&) = delete;
    NSKeyValueObservation& operator=(const NSKeyValueObservation&) = delete;

    void invalidate() {
        std::function<void()> cancel;
        {
            std::lock_guard lock(mutex_);
            cancel = std::exchange(cancel_, nullptr);
        }
        if (cancel) cancel();
    }

private:
    platform::Mutex mutex_;
    std::function<void()> cancel_ GUARDED_BY(mutex_);
};

}  // namespace platform::foundation
