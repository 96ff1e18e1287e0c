#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include <variant>

#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

// How a completer's value reads in its "[publish] fulfill" log line. Specialise (or give the type
// operator<<) for values with a text form of their own; secrets must not appear in it.
template <class V>
struct CompleterValueText {
    static std::string text(const V& v) {
        if constexpr (std::is_same_v<V, std::monostate>) {
            return "()";
        } else if constexpr (requires(std::ostream& os) { os << v; }) {
            std::ostringstream os;
            os << v;
            return os.str();
        } else {
            return "(value)";
        }
    }
};

// A one-shot awaitable value. wait() gives a promise fulfilled by set(value) (at once when the value is
// already known) or failed with the caller's error when its own time limit runs out; reset() fails
// every registered waiter. Any number of waiters may wait at once: each is answered by the value or by
// reset(), or ends by its own limit without touching the others. A completer lives in its owner's
// state and is changed only inside the owner's state writes, so it needs no lock of its own.
// Completer<void> carries the event alone.
template <class T>
class Completer {
public:
    using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // The waiter's promise: fulfilled by the value, failed with makeError() after `seconds` on q.
    template <class MakeError>
    Promise<T> wait(QueuePtr q, double seconds, MakeError makeError) {
        logFor<Completer<T>>("[publish] wait created...", LogLevel::debug, __FILE__, "wait");
        if (value_) {
            if constexpr (std::is_void_v<T>) {
                return Promise<T>::fulfilled();
            } else {
                return Promise<T>::fulfilled(*value_);
            }
        }
        // Waiters whose limit has already failed them need no answer any more.
        std::erase_if(waiters_, [](const Waiter& w) { return !w.limited.isPending(); });
        Promise<T> source;
        auto limited = timeout(source, std::move(q), seconds, std::move(makeError));
        waiters_.push_back(Waiter{source, limited});
        return limited;
    }

    // With a value: stores it and fulfils the registered waiter. Without: clears a stored value
    // (as reset() does); when nothing was stored, changes nothing and leaves a waiter waiting.
    void set(std::optional<V> value) {
        if (!value) {
            if (value_) reset();
            return;
        }
        if (isLogged(LogLevel::debug)) {
            logFor<Completer<T>>("[publish] fulfill " + CompleterValueText<V>::text(*value) +
                                     " func: " + (waiters_.empty() ? "nil" : "Optional((Function))") + "...",
                                 LogLevel::debug, __FILE__, "set");
        }
        value_ = std::move(value);
        for (auto& w : std::exchange(waiters_, {})) {
            if constexpr (std::is_void_v<T>) {
                w.source.fulfill();
            } else {
                w.source.fulfill(*value_);
            }
        }
    }
    template <class U = T>
        requires std::is_void_v<U>
    void set() {
        set(std::monostate{});
    }

    // Fails every registered waiter with InternalError.state "resetting pending promise"; clears all.
    void reset() {
        for (auto& w : std::exchange(waiters_, {})) w.source.reject(InternalError::state("resetting pending promise"));
        value_.reset();
    }

    // Fails every registered waiter with `error` (e.g. the end of the connection the value was to come
    // over); clears all.
    void fail(std::exception_ptr error) {
        for (auto& w : std::exchange(waiters_, {})) w.source.reject(error);
        value_.reset();
    }

    const std::optional<V>& value() const { return value_; }
    bool isWaiting() const {
        return std::any_of(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.limited.isPending(); });
    }

private:
    struct Waiter {
        Promise<T> source;   // fulfilled or failed by this completer
        Promise<T> limited;  // what the waiter holds: the source under the waiter's own time limit
    };
    std::optional<V> value_;
    std::vector<Waiter> waiters_;
};

}  // namespace pelorix::sdk
