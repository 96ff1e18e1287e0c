#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>

#include "Pelorix/Extensions/Loggable.h"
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
// already known) or failed with the caller's error when its time limit runs out; reset() fails a
// registered waiter. A completer lives in its owner's state and is changed only inside the owner's
// state writes, so it needs no lock of its own. Completer<void> carries the event alone.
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
        // An earlier waiter is dropped unanswered: it ends by its own time limit.
        waiter_ = Promise<T>();
        return timeout(*waiter_, std::move(q), seconds, std::move(makeError));
    }

    // With a value: stores it and fulfils the registered waiter. Without: clears a stored value
    // (as reset() does); when nothing was stored, changes nothing and leaves a waiter waiting.
    void set(std::optional<V> value) {
        if (!value) {
            if (value_) reset();
            return;
        }
        logFor<Completer<T>>("[publish] fulfill " + CompleterValueText<V>::text(*value) +
                                 " func: " + (waiter_ ? "Optional((Function))" : "nil") + "...",
                             LogLevel::debug, __FILE__, "set");
        value_ = std::move(value);
        if (waiter_) {
            if constexpr (std::is_void_v<T>) {
                waiter_->fulfill();
            } else {
                waiter_->fulfill(*value_);
            }
        }
        waiter_.reset();
    }
    template <class U = T>
        requires std::is_void_v<U>
    void set() {
        set(std::monostate{});
    }

    // Fails a registered waiter with InternalError.state "resetting pending promise"; clears all.
    void reset() {
        if (waiter_) waiter_->reject(InternalError::state("resetting pending promise"));
        waiter_.reset();
        value_.reset();
    }

    const std::optional<V>& value() const { return value_; }
    bool isWaiting() const { return waiter_.has_value(); }

private:
    std::optional<V> value_;
    std::optional<Promise<T>> waiter_;  // holds both handles of the current waiter's promise
};

}  // namespace pelorix::sdk
