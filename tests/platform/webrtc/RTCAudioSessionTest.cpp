// The process-wide audio session's record of calls.
#include <gtest/gtest.h>

#include <string>

#include "platform/webrtc/RTCAudioSession.h"

namespace platform::webrtc {
namespace {

using Kind = RTCAudioSessionEvent::Kind;

class RTCAudioSessionHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { session.resetForTesting(); }
    void TearDown() override { session.resetForTesting(); }

    // One configuration the way the audio manager makes it: lock, configure, unlock.
    void configure(const std::string& mode) {
        RTCAudioSessionConfiguration configuration;
        configuration.mode = mode;
        session.lockForConfiguration();
        ASSERT_EQ(session.setConfiguration(configuration, true), nullptr);
        session.unlockForConfiguration();
    }

    RTCAudioSession& session = RTCAudioSession::sharedInstance();
};

// The session lives for the process and every call configures it, so its record must not grow with the
// number of calls made: it keeps the latest calls, in order, and drops the oldest.
TEST_F(RTCAudioSessionHistoryTest, RecordKeepsTheLatestCallsInOrderAndStaysBoundedOverManyConfigurations) {
    constexpr int kConfigurations = 1000;  // three events each: far more than the record holds
    for (int i = 0; i < kConfigurations; ++i) configure("mode-" + std::to_string(i));

    const auto history = session.history();
    ASSERT_EQ(history.size(), RTCAudioSession::kHistoryCapacity);
    EXPECT_EQ(history.back().kind, Kind::unlock);
    ASSERT_EQ(history[history.size() - 2].kind, Kind::setConfiguration);
    EXPECT_EQ(history[history.size() - 2].mode, "mode-" + std::to_string(kConfigurations - 1));
    EXPECT_EQ(history[history.size() - 2].active, true);
    EXPECT_EQ(history[history.size() - 3].kind, Kind::lock);
    // Every configuration still in the record is the one after the configuration before it.
    int previous = -1;
    for (const auto& event : history) {
        if (event.kind != Kind::setConfiguration) continue;
        const int index = std::stoi(event.mode.substr(std::string("mode-").size()));
        if (previous >= 0) {
            EXPECT_EQ(index, previous + 1);
        }
        previous = index;
    }
    EXPECT_EQ(session.mode(), "mode-" + std::to_string(kConfigurations - 1));
    EXPECT_EQ(session.activationCount(), 1u);

    session.clearHistory();
    configure("after-clear");
    EXPECT_EQ(session.history().size(), 3u);
}

}  // namespace
}  // namespace platform::webrtc
