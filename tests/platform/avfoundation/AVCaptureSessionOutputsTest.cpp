// A capture session's outputs when several threads add and remove them at once.

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/avfoundation/AVCaptureOutput.h"
#include "platform/avfoundation/AVCaptureSession.h"

namespace platform::avfoundation {
namespace {

constexpr int kRounds = 300;
constexpr int kThreads = 4;

// Runs `step(i)` on kThreads threads released together.
template <class Step>
void atOnce(Step step) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      step(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

bool connected(const AVCaptureOutput& output) { return output.connectionWithMediaType(AVMediaTypeVideo) != nullptr; }

TEST(AVCaptureSessionOutputs, AnOutputAddedFromSeveralThreadsAtOnceIsListedOnceAndConnected) {
  for (int round = 0; round < kRounds; ++round) {
    auto session = AVCaptureSession::create();
    auto output = std::make_shared<AVCaptureVideoDataOutput>();
    atOnce([&](int) { session->addOutput(output); });
    ASSERT_EQ(session->outputs().size(), 1u) << "round " << round;
    EXPECT_TRUE(connected(*output));
    EXPECT_FALSE(session->canAddOutput(output));
  }
}

TEST(AVCaptureSessionOutputs, AddsRacingRemovesLeaveEveryListedOutputConnectedAndEveryOtherNot) {
  for (int round = 0; round < kRounds; ++round) {
    auto session = AVCaptureSession::create();
    auto output = std::make_shared<AVCaptureVideoDataOutput>();
    session->addOutput(output);
    // Two threads remove it and two add it back, all at once: whichever comes last, the list and
    // the connection agree.
    atOnce([&](int i) {
      if (i % 2) {
        session->removeOutput(output);
      } else {
        session->addOutput(output);
      }
    });
    const auto outputs = session->outputs();
    ASSERT_LE(outputs.size(), 1u) << "round " << round;
    EXPECT_EQ(connected(*output), outputs.size() == 1) << "round " << round;
    session->removeOutput(output);
    EXPECT_TRUE(session->outputs().empty());
    EXPECT_FALSE(connected(*output));
  }
}

}  // namespace
}  // namespace platform::avfoundation
