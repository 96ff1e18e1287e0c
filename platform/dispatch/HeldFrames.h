#pragma once

#include <cstdint>

namespace platform::dispatch {

// What the calling thread is inside of, for objects that refuse a synchronous call from their own
// block because it would wait for the thread itself (a state container and its lock): a list of
// frames, innermost first, each naming its owner and how the thread holds it.
//
// A job that the thread runs apart from the one it was in (a runAsJob() block, or a queued job that
// a sync runs on its waiting thread) begins at `apartFrom`, the innermost frame when it began: the
// frames from there outward are the outer job's. The thread still holds what they name, but the job
// apart is not inside them, as a pool worker running that job would not be. Beginning a job apart
// pushes no frame, so `heldFrames` is null exactly when the thread holds no owner at all, inside a
// job as outside one.
//
// A hold with `kHoldsAlone` set says that the thread holds the owner alone (a container's write
// lock), so that threads waiting for the owner wait for this thread: its owner is then the TurnLoans
// those threads lend through (TurnLoans.h), and the thread counts as running that work.
struct HeldFrame {
    const void* owner;
    std::uint8_t hold;
    HeldFrame* outer;
};
inline constexpr std::uint8_t kHoldsAlone = 0x80;
constinit inline thread_local HeldFrame* heldFrames = nullptr;
constinit inline thread_local HeldFrame* apartFrom = nullptr;

// Pushes a frame while it lasts.
class HeldFrameScope {
public:
    HeldFrameScope(const void* owner, std::uint8_t hold) : frame_{owner, hold, heldFrames} { heldFrames = &frame_; }
    ~HeldFrameScope() { heldFrames = frame_.outer; }
    HeldFrameScope(const HeldFrameScope&) = delete;
    HeldFrameScope& operator=(const HeldFrameScope&) = delete;

    // The thread now holds the owner another way (a write that has moved on to its callback).
    void setHold(std::uint8_t hold) { frame_.hold = hold; }

private:
    HeldFrame frame_;
};

// Begins a job apart from the thread's current one, for what it lasts.
class ApartFrameScope {
public:
    ApartFrameScope() : outerApart_(apartFrom) { apartFrom = heldFrames; }
    ~ApartFrameScope() { apartFrom = outerApart_; }
    ApartFrameScope(const ApartFrameScope&) = delete;
    ApartFrameScope& operator=(const ApartFrameScope&) = delete;

private:
    HeldFrame* outerApart_;
};

}  // namespace platform::dispatch
