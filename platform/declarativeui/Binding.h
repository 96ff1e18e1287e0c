#pragma once
// A two-way reference to a value that some view state owns: reading gets the value, writing
// stores it there (and, for a State, asks the framework to render again). Cheap to copy; copies
// refer to the same value. Thread safety is that of the storage (State is safe from any thread).

#include <functional>
#include <memory>

namespace platform::declarativeui {

template <class T>
class Binding {
public:
    Binding(std::function<T()> get, std::function<void(T)> set) : get_(std::move(get)), set_(std::move(set)) {}

    // A binding to a fixed value; writes are dropped.
    static Binding constant(T value) {
        return Binding([value] { return value; }, [](T) {});
    }

    T wrappedValue() const { return get_(); }
    void set(T value) const { set_(std::move(value)); }

private:
    std::function<T()> get_;
    std::function<void(T)> set_;
};

}  // namespace platform::declarativeui
