#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/promises/PromiseError.h"

namespace platform::promises {

using QueuePtr = std::shared_ptr<platform::dispatch::DispatchQueue>;

template <class T>
class Promise;

namespace detail {

template <class T>
struct Stored {
    using type = T;
};
template <>
struct Stored<void> {
    using type = std::monostate;
};

template <class R>
struct Unwrap {
    using type = R;
    static constexpr bool isPromise = false;
};
template <class U>
struct Unwrap<Promise<U>> {
    using type = U;
    static constexpr bool isPromise = true;
};

template <class T>
struct State {
    using V = typename Stored<T>::type;
    platform::Mutex mutex;
    bool settled GUARDED_BY(mutex) = false;
    // Written once under the lock, just before settled; read without it only once settled was seen
    // under the lock (the lock orders the two), so they carry no annotation.
    std::optional<V> value;
    std::exception_ptr error;
    // Handed the settled state, so that no observer needs a reference of its own to the state it
    // watches: a pending promise must not keep itself alive (it would never be freed when nobody
    // is left to settle it).
    std::vector<std::function<void(const std::shared_ptr<State>&)>> observers GUARDED_BY(mutex);
};

template <class T, class F>
decltype(auto) callWith(F& f, const typename Stored<T>::type& value) {
    if constexpr (std::is_void_v<T>) {
        (void)value;
        return f();
    } else {
        return f(value);
    }
}

template <class T>
struct CoroutineBase;

}  // namespace detail

inline const QueuePtr& mainQueue() { return platform::dispatch::DispatchQueue::main(); }

// A value that arrives later, or a failure (std::exception_ptr). The first fulfil or reject wins;
// both may be called from any thread. Every continuation runs asynchronously on the queue it names,
// by default the main queue, never inside the call that settled the promise.
//
// A Promise is also awaitable (co_await), resuming on the main queue, and can be the return type of a
// coroutine: co_return fulfils it, an escaping exception rejects it.
template <class T>
class Promise {
public:
    using ValueType = T;
    using V = typename detail::Stored<T>::type;
    using promise_type = detail::CoroutineBase<T>;

    // A pending promise.
    Promise() : state_(std::make_shared<detail::State<T>>()) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    static Promise fulfilled(U value) {
        Promise p;
        p.fulfill(std::move(value));
        return p;
    }
    template <class U = T>
        requires std::is_void_v<U>
    static Promise fulfilled() {
        Promise p;
        p.fulfill();
        return p;
    }
    static Promise rejected(std::exception_ptr error) {
        Promise p;
        p.reject(std::move(error));
        return p;
    }
    template <class E>
        requires std::is_base_of_v<std::exception, std::decay_t<E>>
    static Promise rejected(E&& error) {
        return rejected(std::make_exception_ptr(std::forward<E>(error)));
    }

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool fulfill(U value) const {
        return settle(std::optional<V>(std::move(value)), nullptr);
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool fulfill() const {
        return settle(std::optional<V>(std::monostate{}), nullptr);
    }
    bool reject(std::exception_ptr error) const { return settle(std::nullopt, error ? error : std::make_exception_ptr(std::runtime_error("rejected without an error"))); }
    template <class E>
        requires std::is_base_of_v<std::exception, std::decay_t<E>>
    bool reject(E&& error) const {
        return reject(std::make_exception_ptr(std::forward<E>(error)));
    }

    bool isPending() const { return !settledSnapshot(); }
    bool isFulfilled() const { return settledSnapshot() && !state_->error; }
    bool isRejected() const { return settledSnapshot() && state_->error; }
    // The value once fulfilled; empty while pending or when rejected.
    std::optional<V> value() const { return isFulfilled() ? state_->value : std::nullopt; }
    std::exception_ptr error() const { return settledSnapshot() ? state_->error : nullptr; }

    // f(value) (f() for Promise<void>) runs on q when fulfilled; it may return a plain value or a
    // Promise, whose result becomes the result of the returned promise. A failure skips f.
    template <class F>
    auto then(QueuePtr q, F f) const {
        using R = std::remove_cvref_t<decltype(detail::callWith<T>(f, std::declval<const V&>()))>;
        using U = typename detail::Unwrap<R>::type;
        Promise<U> next;
        observeState([q = std::move(q), f = std::move(f), next](const StatePtr& state) mutable {
            if (state->error) {
                next.reject(state->error);
                return;
            }
            q->async([state, f = std::move(f), next]() mutable {
                try {
                    if constexpr (detail::Unwrap<R>::isPromise) {
                        detail::callWith<T>(f, *state->value).pipe(next);
                    } else if constexpr (std::is_void_v<R>) {
                        detail::callWith<T>(f, *state->value);
                        next.fulfill();
                    } else {
                        next.fulfill(detail::callWith<T>(f, *state->value));
                    }
                } catch (...) {
                    next.reject(std::current_exception());
                }
            });
        });
        return next;
    }
    template <class F>
    auto then(F f) const {
        return then(mainQueue(), std::move(f));
    }

    // f(error) runs on q when rejected. The returned promise is fulfilled once the chain ended,
    // handled or not.
    template <class F>
    Promise<void> catchError(QueuePtr q, F f) const {
        Promise<void> done;
        observeState([q = std::move(q), f = std::move(f), done](const StatePtr& state) mutable {
            if (!state->error) {
                done.fulfill();
                return;
            }
            q->async([state, f = std::move(f), done]() mutable {
                try {
                    f(state->error);
                } catch (...) {
                }
                done.fulfill();
            });
        });
        return done;
    }
    template <class F>
    Promise<void> catchError(F f) const {
        return catchError(mainQueue(), std::move(f));
    }

    // f(error) runs on q when rejected and may return a value or a Promise of T (or rethrow);
    // a fulfilled result passes through unchanged.
    template <class F>
    Promise<T> recover(QueuePtr q, F f) const {
        using R = std::remove_cvref_t<std::invoke_result_t<F&, std::exception_ptr>>;
        Promise<T> next;
        observeState([q = std::move(q), f = std::move(f), next](const StatePtr& state) mutable {
            if (!state->error) {
                next.settle(state->value, nullptr);
                return;
            }
            q->async([state, f = std::move(f), next]() mutable {
                try {
                    if constexpr (detail::Unwrap<R>::isPromise) {
                        f(state->error).pipe(next);
                    } else if constexpr (std::is_void_v<R>) {
                        f(state->error);
                        next.settle(std::optional<V>(V{}), nullptr);
                    } else {
                        next.settle(std::optional<V>(f(state->error)), nullptr);
                    }
                } catch (...) {
                    next.reject(std::current_exception());
                }
            });
        });
        return next;
    }
    template <class F>
    Promise<T> recover(F f) const {
        return recover(mainQueue(), std::move(f));
    }

    // f() runs on q once settled either way; the result passes through.
    template <class F>
    Promise<T> always(QueuePtr q, F f) const {
        Promise<T> next;
        observeState([q = std::move(q), f = std::move(f), next](const StatePtr& state) mutable {
            q->async([state, f = std::move(f), next]() mutable {
                try {
                    f();
                } catch (...) {
                }
                next.settle(state->value, state->error);
            });
        });
        return next;
    }
    template <class F>
    Promise<T> always(F f) const {
        return always(mainQueue(), std::move(f));
    }

    // Settles like this promise when it settles within `seconds`, else fails with PromiseTimedOut.
    Promise<T> timeout(QueuePtr q, double seconds) const {
        Promise<T> next;
        pipe(next);
        // Settling cancels the timer: left pending it would keep `next`, its value, everything chained
        // on it and the queue alive until the limit ran out, long after the work was done.
        const auto timer = q->cancellableAfter(seconds, [next] { next.reject(PromiseTimedOut()); });
        next.observeState([timer](const StatePtr&) { dispatch::DispatchQueue::cancelAfter(timer); });
        return next;
    }

    // Settles `target` exactly as this promise settles.
    void pipe(const Promise<T>& target) const {
        observeState([target](const StatePtr& state) { target.settle(state->value, state->error); });
    }

    // Blocks the calling thread until settled; returns the value or throws the failure, or
    // PromiseTimedOut after `seconds`. For tests and host code on threads no queue needs.
    V wait(double seconds = 30.0) const {
        struct Waiter {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto waiter = std::make_shared<Waiter>();
        observe([waiter] {
            std::lock_guard lock(waiter->m);
            waiter->done = true;
            waiter->cv.notify_all();
        });
        std::unique_lock lock(waiter->m);
        if (!waiter->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return waiter->done; })) {
            throw PromiseTimedOut();
        }
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->value;
    }

    // Runs `observer` once settled: at once on this thread when already settled, else on the thread
    // that settles. Observers must only hand work on (no user code runs here).
    void observe(std::function<void()> observer) const {
        observeState([observer = std::move(observer)](const StatePtr&) { observer(); });
    }
    // As observe, with the settled promise handed in: an observer that reads the result needs no
    // copy of the promise it watches (which would keep a pending promise alive through itself).
    void observeSettled(std::function<void(const Promise&)> observer) const {
        observeState([observer = std::move(observer)](const StatePtr& state) { observer(Promise(state)); });
    }

    auto operator co_await() const {
        struct Awaiter {
            Promise promise;
            QueuePtr queue;
            bool await_ready() const { return !promise.isPending(); }
            void await_suspend(std::coroutine_handle<> handle) const {
                promise.observe([q = queue, handle] { q->async([handle] { handle.resume(); }); });
            }
            V await_resume() const {
                if (auto e = promise.error()) std::rethrow_exception(e);
                return *promise.state_->value;
            }
        };
        return Awaiter{*this, mainQueue()};
    }

    // Awaiting the result resumes the coroutine on q instead of the main queue.
    auto resumeOn(QueuePtr q) const {
        struct Awaiter {
            Promise promise;
            QueuePtr queue;
            bool await_ready() const { return false; }
            void await_suspend(std::coroutine_handle<> handle) const {
                promise.observe([q = queue, handle] { q->async([handle] { handle.resume(); }); });
            }
            V await_resume() const {
                if (auto e = promise.error()) std::rethrow_exception(e);
                return *promise.state_->value;
            }
        };
        return Awaiter{*this, std::move(q)};
    }

    bool operator==(const Promise& other) const { return state_ == other.state_; }

private:
    template <class>
    friend class Promise;
    using StatePtr = std::shared_ptr<detail::State<T>>;

    explicit Promise(StatePtr state) : state_(std::move(state)) {}

    void observeState(std::function<void(const StatePtr&)> observer) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->settled) {
                state_->observers.push_back(std::move(observer));
                return;
            }
        }
        observer(state_);
    }

    bool settledSnapshot() const {
        std::lock_guard lock(state_->mutex);
        return state_->settled;
    }

    bool settle(std::optional<V> value, std::exception_ptr error) const {
        std::vector<std::function<void(const StatePtr&)>> observers;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->settled) return false;
            state_->value = std::move(value);
            state_->error = std::move(error);
            state_->settled = true;
            observers.swap(state_->observers);
        }
        for (auto& o : observers) o(state_);
        return true;
    }

    std::shared_ptr<detail::State<T>> state_;
};

namespace detail {

template <class T>
struct CoroutineState {
    Promise<T> promise;
    Promise<T> get_return_object() { return promise; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() { promise.reject(std::current_exception()); }
};

template <class T>
struct CoroutineBase : CoroutineState<T> {
    void return_value(T value) { this->promise.fulfill(std::move(value)); }
};

template <>
struct CoroutineBase<void> : CoroutineState<void> {
    void return_void() { this->promise.fulfill(); }
};

}  // namespace detail

// Fulfilled with every value, in order, once all are fulfilled; fails with the first failure.
template <class T>
Promise<std::vector<typename detail::Stored<T>::type>> all(QueuePtr q, std::vector<Promise<T>> promises) {
    using V = typename detail::Stored<T>::type;
    Promise<std::vector<V>> result;
    if (promises.empty()) {
        result.fulfill(std::vector<V>{});
        return result;
    }
    struct Join {
        std::mutex m;
        std::vector<std::optional<V>> values;
        size_t remaining;
    };
    auto join = std::make_shared<Join>();
    join->values.resize(promises.size());
    join->remaining = promises.size();
    for (size_t i = 0; i < promises.size(); ++i) {
        promises[i].observeSettled([i, join, result, q](const Promise<T>& p) {
            if (auto e = p.error()) {
                result.reject(e);
                return;
            }
            std::lock_guard lock(join->m);
            join->values[i] = p.value();
            if (--join->remaining == 0) {
                std::vector<V> values;
                values.reserve(join->values.size());
                for (auto& v : join->values) values.push_back(std::move(*v));
                q->async([result, values = std::move(values)]() mutable { result.fulfill(std::move(values)); });
            }
        });
    }
    return result;
}

// Runs body; when its promise fails and `shouldRetry(error)` agrees, runs it again after `delay`
// seconds on q, up to `attempts` runs in all. The last failure is the result's.
template <class F>
auto retry(QueuePtr q, int attempts, double delay, F body,
           std::function<bool(std::exception_ptr)> shouldRetry = nullptr) -> decltype(body()) {
    using P = decltype(body());
    P result;
    struct Loop {
        QueuePtr q;
        int left;
        double delay;
        F body;
        std::function<bool(std::exception_ptr)> shouldRetry;
        P result;
        void run(const std::shared_ptr<Loop>& self) {
            --left;
            P attempt;
            try {
                attempt = body();
            } catch (...) {
                attempt = P::rejected(std::current_exception());
            }
            attempt.observeSettled([self](const P& attempt) {
                auto e = attempt.error();
                if (!e) {
                    attempt.pipe(self->result);
                } else if (self->left > 0 && (!self->shouldRetry || self->shouldRetry(e))) {
                    self->q->asyncAfter(self->delay, [self] { self->run(self); });
                } else {
                    self->result.reject(e);
                }
            });
        }
    };
    auto loop = std::make_shared<Loop>(Loop{std::move(q), attempts < 1 ? 1 : attempts, delay, std::move(body),
                                            std::move(shouldRetry), result});
    loop->q->async([loop] { loop->run(loop); });
    return result;
}

}  // namespace platform::promises
