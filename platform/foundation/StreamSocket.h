#pragma once
// The socket shared by the two streams of a pair. Internal to the stream classes.

#include <mutex>

#include "platform/foundation/Stream.h"

namespace platform::foundation {

struct Stream::Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket();
    // Marks one side closed; closes the descriptor once both are and either side asked for it.
    void sideClosed(int side);

    std::mutex mutex;  // guards this and the state of both streams
    int fd;
    bool shouldClose = false;
    bool closed[2] = {false, false};
    // The input's open waits to be reported by the run loop the input is scheduled in: the output's
    // open is reported after it, so the pair opens input first whichever pass sees them.
    bool inputOpenPending = false;
    bool inputScheduled = false;
};

}  // namespace platform::foundation
