#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::media {

// The thread of a synthetic capture device: it runs posted commands one at a time, in order, and
// between them calls a paced tick at a steady rate on the steady clock (real time; the dispatch
// layer's manual clock does not move it). Devices use it for their control steps (start, stop,
// completions) and for delivering frames, so a command posted after a tick never overlaps it and
// a tick never runs after the command that cleared it.
//
// post() and isTicking() may be called from any thread. setTicker() and clearTicker() act on the
// capture thread they are called on, from one of its commands or ticks (elsewhere they do
// nothing and answer false); they take effect before the loop looks for its next step. Being
// static, they need no object, so a step may still use them after the owner has gone.
//
// Destruction runs the commands already posted (no more ticks), then ends the thread. Called on
// the thread itself (the owner released inside a command or a tick) it lets the loop finish on its
// own once the current step returns; steps must then reach their state through what they
// captured, not through the owner.
class CaptureThread {
public:
    explicit CaptureThread(std::string name);
    ~CaptureThread();
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;

    void post(std::function<void()> command);

    // Calls tick every `intervalSeconds` (> 0) from now on, starting at once. When the thread falls
    // behind by more than one interval, ticks are skipped rather than bunched up. An interval that is
    // not positive, or an empty tick, clears the ticker.
    static bool setTicker(double intervalSeconds, std::function<void()> tick);
    static bool clearTicker();
    bool isTicking() const;

    bool isCurrent() const;
    const std::string& name() const { return name_; }

    // The loop's state, shared by the object and its thread (opaque).
    struct Loop;

private:
    static void run(const std::shared_ptr<Loop>& loop);

    std::string name_;
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace platform::media
