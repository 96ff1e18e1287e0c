#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Pelorix/Support/Loggable.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

// A set of weakly held observers of the interface T, with its own serial queue
// ("pelorix.multicast"). Notifications are queued and reach every observer alive when the job runs,
// one after another, in the order they were raised. An observer that throws (a synchronous call it
// makes refused with DispatchDeadlockError, say) has what it threw logged at error; the notification
// goes on to the next observer. add/remove/removeAllDelegates run synchronously
// on that queue; called from inside a notification of the same set (an observer removing itself when
// it hears of a disconnect), they change the table directly: the notification that is running still
// reaches every observer it started with, and later notifications see the change. The same holds
// for a change from work that the notification waits for, whichever thread runs it: a state
// container's queued write that the notification waits for, and its callback, run by the
// notification's own thread apart from it or by another thread, or a synchronous write whose lock
// the notification waits for, and its callback (TurnLoans). A change from such a
// callback that finds a notification of the set still queued ahead of it runs that notification
// first, on the callback's thread; the notification reads the container as the write left it.
//
// Notifiers either derive from MulticastDelegate<T> or keep one as their `delegates` field. A queued
// notification keeps the set's data alive until it has run; notification functions that need the
// notifier itself should capture it strongly (a shared_ptr), as the set does not own its notifier.
//
// Observers are typed: C++ admits only objects that implement T, so no runtime type check is needed.
template <class T>
class MulticastDelegate : public Loggable {
public:
    // The set's queue is labelled "pelorix.multicast" unless the set is given another label. The
    // default label is not copied into the set (a set made with every participant of a large room
    // allocates nothing for it).
    MulticastDelegate() : core_(std::make_shared<Core>(std::nullopt)) {}
    explicit MulticastDelegate(std::string label) : core_(std::make_shared<Core>(std::move(label))) {}

    MulticastDelegate(const MulticastDelegate&) = delete;
    MulticastDelegate& operator=(const MulticastDelegate&) = delete;

    void add(const std::shared_ptr<T>& delegate) {
        if (!delegate) return;
        core_->run([&] {
            core_->prune();
            auto& list = core_->observers;
            bool present = std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.key == delegate.get(); });
            if (!present) list.push_back(Entry{delegate.get(), delegate});
            core_->count();
        });
    }

    void remove(const std::shared_ptr<T>& delegate) { remove(delegate.get()); }
    void remove(const T* delegate) {
        core_->run([&] {
            std::erase_if(core_->observers, [&](const Entry& e) { return e.key == delegate || e.weak.expired(); });
            core_->count();
        });
    }

    void removeAllDelegates() {
        core_->run([&] {
            core_->observers.clear();
            core_->count();
        });
    }

    // Queues fn(observer) for every observer alive when the job runs. With a label function, the job
    // logs "[notify] <label>" at debug.
    void notify(std::function<void(T&)> fn, std::function<std::string()> label = nullptr) {
        // A set without observers has nobody to reach: adds run on the set's queue after every
        // notification queued before them, so the job would find the set empty as well. Only the
        // record is written, without the queue hop.
        if (core_->entries.load(std::memory_order_acquire) == 0) {
            if (label && isLogged(LogLevel::debug)) {
                logRecord("[notify] " + label(), LogLevel::debug, __FILE__, typeName(), "notify", __LINE__, {});
            }
            return;
        }
        core_->queue()->async([core = core_, fn = std::move(fn), label = std::move(label), self = this->typeName()] {
            if (label) logRecord("[notify] " + label(), LogLevel::debug, __FILE__, self, "notify", __LINE__, {});
            for (const auto& observer : core->snapshot()) deliver(self, [&] { fn(*observer); });
        });
    }

    // As notify(), but fn answers whether the observer handled the call; when `requiresHandle` and none
    // did (or there was none), logs a warning naming the caller's function and line.
    void notify(bool requiresHandle, std::string function, unsigned line, std::function<bool(T&)> fn,
                std::function<std::string()> label = nullptr) {
        core_->queue()->async([core = core_, requiresHandle, function = std::move(function), line, fn = std::move(fn),
                             label = std::move(label), self = this->typeName()] {
            if (label) logRecord("[notify] " + label(), LogLevel::debug, __FILE__, self, "notify", __LINE__, {});
            int handled = 0;
            for (const auto& observer : core->snapshot()) {
                deliver(self, [&] {
                    if (fn(*observer)) ++handled;
                });
            }
            if (requiresHandle && handled == 0) {
                logRecord("notify() was not handled by the delegate, called from " + function + " line " +
                              std::to_string(line),
                          LogLevel::warning, __FILE__, self, "notify", __LINE__, {});
            }
        });
    }

    // The number of live observers (runs on the set's queue).
    size_t delegateCount() const {
        size_t count = 0;
        core_->run([&] { count = core_->snapshot().size(); });
        return count;
    }

    const std::shared_ptr<platform::dispatch::DispatchQueue>& multicastQueue() const { return core_->queue(); }

private:
    // Calls one observer. What it throws (a refused synchronous call among others) is logged, and the
    // notification goes on to the next observer.
    template <class F>
    static void deliver(const std::string& self, F&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            logRecord(std::string("an observer threw: ") + e.what(), LogLevel::error, __FILE__, self, "notify",
                      __LINE__, {});
        } catch (...) {
            logRecord("an observer threw a non-standard exception", LogLevel::error, __FILE__, self, "notify", __LINE__,
                      {});
        }
    }

    struct Entry {
        const T* key;
        std::weak_ptr<T> weak;
    };

    struct Core {
        explicit Core(std::optional<std::string> label) : label(std::move(label)) {}
        // The set's queue, made on first use: a set that is never observed (most participants and
        // publications of a large room) never needs one.
        const std::shared_ptr<platform::dispatch::DispatchQueue>& queue() {
            std::call_once(queueOnce, [this] {
                queue_ = platform::dispatch::DispatchQueue::serial(label ? std::move(*label) : "pelorix.multicast");
            });
            return queue_;
        }
        // Runs fn on the set's queue: directly when the calling thread already has it (inside a
        // notification, also around a job it runs apart from the notification), else as a
        // synchronous job (which goes on at once when the notification waits for the calling
        // thread's work).
        template <class F>
        void run(F&& fn) {
            const auto& q = queue();
            if (q->isHeldByCallingThread()) {
                fn();
            } else {
                q->sync(std::forward<F>(fn));
            }
        }
        void prune() {
            std::erase_if(observers, [](const Entry& e) { return e.weak.expired(); });
            count();
        }
        // Publishes the table's size for notify() (on the queue, after each change).
        void count() { entries.store(observers.size(), std::memory_order_release); }
        std::vector<std::shared_ptr<T>> snapshot() {
            std::vector<std::shared_ptr<T>> alive;
            alive.reserve(observers.size());
            for (const auto& e : observers) {
                if (auto strong = e.weak.lock()) alive.push_back(std::move(strong));
            }
            prune();
            return alive;
        }
        std::optional<std::string> label;  // until the queue is made; none: "pelorix.multicast"
        std::once_flag queueOnce;
        std::shared_ptr<platform::dispatch::DispatchQueue> queue_;  // set once, under queueOnce
        std::vector<Entry> observers;  // touched only on the queue
        std::atomic<size_t> entries{0};  // observers.size(), readable from any thread
    };

    std::string typeName() const { return bareTypeName(typeid(*this)); }

    std::shared_ptr<Core> core_;
};

}  // namespace pelorix::sdk

namespace pelorix::sdk {

// Offered by the classes that keep their observers in a `delegates` set (room, participant, track,
// capturer, video view); each forwards to that set.
template <class D>
class MulticastDelegateProtocol {
public:
    using Delegate = D;
    virtual ~MulticastDelegateProtocol() = default;
    virtual void add(const std::shared_ptr<D>& delegate) = 0;
    virtual void remove(const std::shared_ptr<D>& delegate) = 0;
    virtual void removeAllDelegates() = 0;
};

}  // namespace pelorix::sdk
