#pragma once
// The socket shared by the two streams of a pair. Internal to the stream classes.

#include <mutex>

#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/foundation/Stream.h"

namespace platform::foundation {

struct Stream::Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket();
    // Marks one side closed; closes the descriptor once both are and either side asked for it.
    void sideClosed(int side) REQUIRES(mutex);

    // Guards this and the state of both streams (the streams' fields are not annotated: Stream.h
    // sees this type incomplete, so it cannot name its mutex).
    platform::Mutex mutex;
    int fd GUARDED_BY(mutex);
    bool shouldClose GUARDED_BY(mutex) = false;
    bool closed[2] GUARDED_BY(mutex) = {false, false};
    // The input's open waits to be reported by the run loop the input is scheduled in: the output's
    // open is reported after it, so the pair opens input first whichever pass sees them.
    bool inputOpenPending GUARDED_BY(mutex) = false;
    bool inputScheduled GUARDED_BY(mutex) = false;
};

}  // namespace platform::foundation
