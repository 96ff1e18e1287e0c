#pragma once

#include <atomic>
#include <functional>

namespace platform::dispatch {

// A block that can be cancelled before it runs. Cancelling does not interrupt a running block.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> block) : block_(std::move(block)) {}

    // Runs the block unless the item was cancelled.
    void perform() {
        if (!cancelled_.load(std::memory_order_acquire) && block_) block_();
    }
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace platform::dispatch
