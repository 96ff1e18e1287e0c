// Every test binary lets the work its tests left queued finish before the process exits: a job that
// still holds the last reference to an engine or a room would otherwise destroy it on a worker thread
// while the exit handlers free the process's static objects.
#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.h"

namespace {

class QuietExit final : public ::testing::Environment {
public:
    void TearDown() override { platform::dispatch::DispatchQueue::waitUntilIdle(10.0); }
};

[[maybe_unused]] ::testing::Environment* const quietExit = ::testing::AddGlobalTestEnvironment(new QuietExit);

}  // namespace
