#pragma once
// A subscription's handle: cancelling it (or destroying it) ends the subscription. Cancelling is
// idempotent. Movable, not copyable. Safe from any thread.

#include <functional>
#include <utility>
#include <vector>

namespace platform::combine {

class AnyCancellable {
public:
    AnyCancellable() = default;
    explicit AnyCancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~AnyCancellable();
    AnyCancellable(AnyCancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    AnyCancellable& operator=(AnyCancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    AnyCancellable(const AnyCancellable&) = delete;
    AnyCancellable& operator=(const AnyCancellable&) = delete;

    void cancel();
    // Keeps the subscription alive as long as the collection.
    void store(std::vector<AnyCancellable>& collection) && { collection.push_back(std::move(*this)); }

private:
    std::function<void()> cancel_;
};

}  // namespace platform::combine
