#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "platform/promises/Promise.h"

namespace pelorix::sdk {

template <class T>
using Promise = platform::promises::Promise<T>;
using QueuePtr = platform::promises::QueuePtr;

// Limits `promise` to `seconds`; when the limit runs out the result fails with makeError() (called
// then, on q) instead of the promise library's own timed-out error. Other failures pass unchanged.
template <class T, class MakeError>
Promise<T> timeout(const Promise<T>& promise, QueuePtr q, double seconds, MakeError makeError) {
    return promise.timeout(q, seconds).recover(q, [makeError = std::move(makeError)](std::exception_ptr e) -> Promise<T> {
        if (platform::promises::isTimedOut(e)) return Promise<T>::rejected(std::make_exception_ptr(makeError()));
        return Promise<T>::rejected(e);
    });
}

// Fulfilled once every promise is fulfilled (at once for none); fails with the first failure.
inline Promise<void> all(QueuePtr q, std::vector<Promise<void>> promises) {
    return platform::promises::all(q, std::move(promises)).then(q, [](const auto&) {});
}

}  // namespace pelorix::sdk
