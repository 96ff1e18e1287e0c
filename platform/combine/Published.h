#pragma once
// A published property of an ObservableObject. Every assignment, on the assigning thread and in
// this order: the owner's objectWillChange() signal, the new value to the subscribers of the
// property's own publisher (sent before the value is stored, as the platform does), then the
// store. Reading is safe from any thread. The property's publisher can be read, subscribed to and
// replaced.

#include <memory>
#include <mutex>

#include "platform/combine/ObservableObject.h"
#include "platform/combine/PassthroughSubject.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::combine {

template <class T>
class Published {
public:
    using Publisher = PassthroughSubject<T>;

    // `owner` must outlive the property (it is the object the property is a member of).
    Published(ObservableObject& owner, T initial)
        : owner_(owner), value_(std::move(initial)), publisher_(std::make_shared<Publisher>()) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    operator T() const { return get(); }

    void set(T value) {
        owner_.objectWillChange().send();
        publisher()->send(value);
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    // In-place change: one assignment of the modified copy.
    template <class F>
    void modify(F&& fn) {
        T copy = get();
        fn(copy);
        set(std::move(copy));
    }

    std::shared_ptr<Publisher> publisher() const {
        std::lock_guard lock(mutex_);
        return publisher_;
    }
    void setPublisher(std::shared_ptr<Publisher> publisher) {
        if (!publisher) return;
        std::lock_guard lock(mutex_);
        publisher_ = std::move(publisher);
    }

private:
    ObservableObject& owner_;
    mutable platform::Mutex mutex_;
    T value_ GUARDED_BY(mutex_);
    std::shared_ptr<Publisher> publisher_ GUARDED_BY(mutex_);
};

}  // namespace platform::combine
