/*
 * Keeps the first error that ends a broadcast under a mutex and wakes the threads waiting for it.
 */
#include "platform/replaykit/RPBroadcastSampleHandler.h"

#include <chrono>

namespace platform::replaykit {

void RPBroadcastContext::finishBroadcastWithError(const foundation::NSError& error) {
    {
        std::lock_guard lock(mutex_);
        if (finishedError_) return;
        finishedError_ = error;
    }
    changed_.notify_all();
}

std::optional<foundation::NSError> RPBroadcastContext::finishedError() const {
    std::lock_guard lock(mutex_);
    return finishedError_;
}

std::optional<foundation::NSError> RPBroadcastContext::waitForFinish(double seconds) const {
    std::unique_lock lock(mutex_);
    // An error set before the call returns at once, because the predicate is tested first; a
    // timeout returns an empty optional.
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [this]() REQUIRES(mutex_) { return finishedError_.has_value(); });
    return finishedError_;
}

}  // namespace platform::replaykit
