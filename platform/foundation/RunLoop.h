#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::foundation {

class Stream;

// An event loop bound to one thread: it waits on the file descriptors of the streams scheduled in it
// and of its read sources, and delivers their events on that thread, one pass at a time.
//
// Threads: runOnce() runs on the loop's own thread only. Scheduling, removal and wakeUp() may come
// from any thread. Removal from another thread returns only after any event of that source being
// delivered at that moment has finished, so once it returns the source gets no further event.
// Removal from inside a delivery on the loop's thread returns at once.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    // The calling thread's run loop, made on first use.
    static std::shared_ptr<RunLoop> current();

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // One pass: waits until a source has an event (or until timeoutSeconds, when not negative, or a
    // wakeUp()), delivers every event found, and gives true. Gives false at once when nothing is
    // scheduled.
    bool runOnce(double timeoutSeconds = -1);
    // Makes a waiting pass return.
    void wakeUp();

    // A read source: `handler` runs on the loop's thread in each pass in which `fd` is readable.
    // The descriptor stays the caller's.
    uint64_t addReadSource(int fd, std::function<void()> handler);
    void removeReadSource(uint64_t id);

    // True on the thread that runs this loop's passes.
    bool isCurrent() const;

private:
    friend class Stream;
    void addStream(const std::shared_ptr<Stream>& stream);
    void removeStream(const Stream* stream);
    bool isScheduled(const Stream* stream) const;
    bool hasReadSource(uint64_t id) const;
    void waitForDelivery();

    struct ReadSource {
        uint64_t id;
        int fd;
        std::shared_ptr<std::function<void()>> handler;
    };

    int wakeFd_ = -1;
    mutable platform::Mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_ GUARDED_BY(mutex_);
    std::vector<ReadSource> readSources_ GUARDED_BY(mutex_);
    uint64_t nextSourceId_ GUARDED_BY(mutex_) = 1;
    std::atomic<std::thread::id> thread_{};
    // Held by the loop's thread while it delivers events. Guards no field: a removal waits on it
    // for the delivery under way. Recursive because a handler that removes its own source or stream
    // takes it again on the loop's thread.
    std::recursive_mutex deliveryMutex_;
};

}  // namespace platform::foundation
