#include "platform/webrtc/RTCFreedMemory.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::webrtc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = std::chrono::seconds(1);     // after the last request
constexpr auto kLongest = std::chrono::seconds(5);   // after the first of a run of requests
constexpr auto kPeriod = std::chrono::seconds(60);   // between releases nobody asked for

class FreedMemoryReleaser {
 public:
  // Never destroyed: its thread runs until the process ends.
  static FreedMemoryReleaser& shared() {
    static auto* releaser = new FreedMemoryReleaser();
    return *releaser;
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      if (!pending_) firstRequest_ = now;
      pending_ = true;
      lastRequest_ = now;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    changed_.notify_one();
  }

  int releases() const { return releases_.load(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "pelorix_memory");
    std::unique_lock lock(mutex_);
    auto lastRelease = Clock::now();
    for (;;) {
      const auto due = pending_ ? std::min(lastRequest_ + kQuiet, firstRequest_ + kLongest) : lastRelease + kPeriod;
      if (Clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;  // a new request may have moved the time
      }
      pending_ = false;
      lock.unlock();
      release();
      lock.lock();
      lastRelease = Clock::now();
      ++releases_;
    }
  }

  static void release() {
#ifdef __GLIBC__
    // Every arena's free pages, not only those at the top of the main heap.
    ::malloc_trim(0);
#endif
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool pending_ = false;
  Clock::time_point firstRequest_;
  Clock::time_point lastRequest_;
  std::atomic<int> releases_{0};
};

}  // namespace

void releaseFreedMemorySoon() { FreedMemoryReleaser::shared().request(); }

int freedMemoryReleases() { return FreedMemoryReleaser::shared().releases(); }

}  // namespace platform::webrtc
