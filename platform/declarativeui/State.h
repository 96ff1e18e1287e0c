#pragma once
// A value owned by a host view's state. Writing it (directly or through a binding) stores it and
// records one render request: the framework would evaluate the views that read it again. The
// harness records the requests instead of rendering. Safe from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/declarativeui/Binding.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::declarativeui {

template <class T>
class State {
public:
    explicit State(T initial = T{}) : storage_(std::make_shared<Storage>()) { storage_->value = std::move(initial); }

    T wrappedValue() const {
        std::lock_guard lock(storage_->mutex);
        return storage_->value;
    }
    void set(T value) const { write(storage_, std::move(value)); }

    // The binding a host hands to a view it builds ("$state").
    Binding<T> projectedValue() const {
        return Binding<T>(
            [s = storage_] {
                std::lock_guard lock(s->mutex);
                return s->value;
            },
            [s = storage_](T v) { write(s, std::move(v)); });
    }

    // Render requests so far, and every value written, in order.
    uint64_t renderRequests() const {
        std::lock_guard lock(storage_->mutex);
        return storage_->renderRequests;
    }
    std::vector<T> writes() const {
        std::lock_guard lock(storage_->mutex);
        return storage_->writes;
    }

private:
    struct Storage {
        platform::Mutex mutex;
        T value GUARDED_BY(mutex);
        uint64_t renderRequests GUARDED_BY(mutex) = 0;
        std::vector<T> writes GUARDED_BY(mutex);
    };
    static void write(const std::shared_ptr<Storage>& s, T value) {
        std::lock_guard lock(s->mutex);
        s->writes.push_back(value);
        s->value = std::move(value);
        ++s->renderRequests;
    }

    std::shared_ptr<Storage> storage_;
};

}  // namespace platform::declarativeui
