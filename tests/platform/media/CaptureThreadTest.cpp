#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/CaptureThread.h"
#include "support/Wait.h"

namespace platform::media {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A log of what ran, in order, shared with the steps so that it outlives the thread.
struct Log {
  std::mutex mutex;
  pelorix::testing::Signal signal;
  std::vector<std::string> entries;
  std::vector<SteadyClock::time_point> tickTimes;

  void add(std::string entry) {
    {
      std::lock_guard lock(mutex);
      if (entry == "tick") tickTimes.push_back(SteadyClock::now());
      entries.push_back(std::move(entry));
    }
    signal.notify();
  }
  // Until pred holds, read under the log's lock.
  ::testing::AssertionResult waitFor(const std::function<bool()>& pred) {
    return signal.waitUntil([&] {
      std::lock_guard lock(mutex);
      return pred();
    });
  }
};

TEST(CaptureThread, RunsCommandsInOrderOffTheCallersThread) {
  auto log = std::make_shared<Log>();
  CaptureThread thread("test-thread");
  EXPECT_FALSE(thread.isCurrent());
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    thread.post([log, i, caller, &thread] {
      log->add(std::to_string(i) + (std::this_thread::get_id() != caller && thread.isCurrent() ? "" : " wrong"));
    });
  }
  ASSERT_TRUE(log->waitFor([&] { return log->entries.size() == 5; }));
  EXPECT_EQ(log->entries, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // Outside a step the ticker cannot be set.
  EXPECT_FALSE(CaptureThread::setTicker(0.01, [] {}));
  EXPECT_FALSE(CaptureThread::clearTicker());
}

TEST(CaptureThread, TicksAtTheSetRateUntilACommandClearsIt) {
  auto log = std::make_shared<Log>();
  CaptureThread thread("ticker");
  thread.post([log] { EXPECT_TRUE(CaptureThread::setTicker(0.02, [log] { log->add("tick"); })); });
  ASSERT_TRUE(log->waitFor([&] { return log->tickTimes.size() >= 10; }));
  EXPECT_TRUE(thread.isTicking());
  thread.post([log] {
    EXPECT_TRUE(CaptureThread::clearTicker());
    log->add("cleared");
  });
  thread.post([log] { log->add("after"); });
  ASSERT_TRUE(log->waitFor([&] { return !log->entries.empty() && log->entries.back() == "after"; }));
  EXPECT_FALSE(thread.isTicking());
  std::lock_guard lock(log->mutex);
  // No tick between the command that cleared the ticker and the next command.
  const auto cleared = std::find(log->entries.begin(), log->entries.end(), "cleared");
  EXPECT_EQ(*(cleared + 1), "after");
  const double seconds = std::chrono::duration<double>(log->tickTimes[9] - log->tickTimes[0]).count();
  // Never faster than the set rate; a loaded machine may skip a tick now and then.
  EXPECT_GT(seconds / 9, 0.018);
  EXPECT_LT(seconds / 9, 0.035);
}

TEST(CaptureThread, DestructionRunsThePostedCommandsFirst) {
  auto log = std::make_shared<Log>();
  {
    CaptureThread thread("dying");
    thread.post([log] { CaptureThread::setTicker(0.001, [log] { log->add("tick"); }); });
    for (int i = 0; i < 3; ++i) thread.post([log, i] { log->add("command " + std::to_string(i)); });
  }
  std::lock_guard lock(log->mutex);
  std::vector<std::string> commands;
  for (const auto& e : log->entries) {
    if (e != "tick") commands.push_back(e);
  }
  // Every command posted before destruction ran before the destructor returned.
  EXPECT_EQ(commands, (std::vector<std::string>{"command 0", "command 1", "command 2"}));
}

TEST(CaptureThread, MayBeReleasedFromItsOwnStep) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto thread = std::make_shared<std::unique_ptr<CaptureThread>>(std::make_unique<CaptureThread>("self-release"));
  (*thread)->post([thread, done] {
    thread->reset();  // destroys the object on its own thread
    done->set_value();
  });
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace platform::media
