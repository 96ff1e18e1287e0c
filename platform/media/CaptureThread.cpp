#include "platform/media/CaptureThread.h"

#include "platform/media/RealTimePacer.h"

#include <pthread.h>

#include <cmath>

namespace platform::media {

using SteadyClock = std::chrono::steady_clock;

// Shared between the owner and the thread, so the thread can outlive an owner that was released
// on the thread itself.
struct CaptureThread::Loop {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    std::function<void()> tick;
    RealTimePacer ticks;
    std::thread::id threadId;
};

namespace {
// The loop of the capture thread running on this thread, if any.
thread_local CaptureThread::Loop* currentLoop = nullptr;
}  // namespace

CaptureThread::CaptureThread(std::string name) : name_(std::move(name)), loop_(std::make_shared<Loop>()) {
    std::unique_lock lock(loop_->mutex);
    thread_ = std::thread([loop = loop_, name = name_] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run(loop);
    });
    loop_->threadId = thread_.get_id();
}

CaptureThread::~CaptureThread() {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->stopping = true;
    }
    loop_->wake.notify_all();
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void CaptureThread::post(std::function<void()> command) {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->commands.push_back(std::move(command));
    }
    loop_->wake.notify_all();
}

bool CaptureThread::setTicker(double intervalSeconds, std::function<void()> tick) {
    Loop* loop = currentLoop;
    if (loop == nullptr) return false;
    if (!(intervalSeconds > 0) || !std::isfinite(intervalSeconds) || !tick) return clearTicker();
    auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(intervalSeconds));
    std::lock_guard lock(loop->mutex);
    loop->tick = std::move(tick);
    loop->ticks = RealTimePacer(interval, interval);  // skips ticks rather than bunching them up
    loop->ticks.restart(SteadyClock::now());
    return true;
}

bool CaptureThread::clearTicker() {
    Loop* loop = currentLoop;
    if (loop == nullptr) return false;
    std::lock_guard lock(loop->mutex);
    loop->tick = nullptr;
    return true;
}

bool CaptureThread::isTicking() const {
    std::lock_guard lock(loop_->mutex);
    return static_cast<bool>(loop_->tick);
}

bool CaptureThread::isCurrent() const {
    std::lock_guard lock(loop_->mutex);
    return std::this_thread::get_id() == loop_->threadId;
}

void CaptureThread::run(const std::shared_ptr<Loop>& loop) {
    currentLoop = loop.get();
    std::unique_lock lock(loop->mutex);  // held by the constructor until the thread id is recorded
    while (true) {
        if (!loop->commands.empty()) {
            auto command = std::move(loop->commands.front());
            loop->commands.pop_front();
            lock.unlock();
            command();
            command = nullptr;  // release what it captured before looking at the queue again
            lock.lock();
            continue;
        }
        if (loop->stopping) return;
        if (!loop->tick) {
            loop->wake.wait(lock);
            continue;
        }
        if (!loop->ticks.take(SteadyClock::now())) {
            loop->wake.wait_until(lock, loop->ticks.due());
            continue;
        }
        auto tick = loop->tick;  // a copy: the tick may replace or clear the ticker
        lock.unlock();
        tick();
        tick = nullptr;
        lock.lock();
    }
}

}  // namespace platform::media
