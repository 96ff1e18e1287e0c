// A user's leave closes the data channels before the server hears of it. The server closes its
// peer connections as soon as it has the leave; a channel still closing then would have its stream
// reset refused by the aborted association, which libwebrtc reports as an error. The server's hook
// looks at the client's channels when the leave arrives, and no record of libwebrtc's SCTP layer
// (the association and its channels) at error level may reach the package logger.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/DataChannelPair.h"
#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCLogBridge.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/TrackPublication.h"
#include "devserver/ServerHooks.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using platform::logging::Level;
using pelorix::testing::LogCapture;
using pelorix::testing::loopbackConnectOptions;
using pelorix::testing::RecordingRoomDelegate;
using pelorix::testing::waitUntil;
constexpr double kWait = 20.0;
constexpr int kCycles = 2;

// At each leave request: whether the leaving client's publisher channels were still attached.
class LeaveWatch : public devserver::ServerHooks {
public:
    void watch(std::shared_ptr<DataChannelPair> pair) {
        std::lock_guard lock(mutex_);
        pair_ = std::move(pair);
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& request) override {
        if (request.message_case() != SignalRequest::kLeave) return false;
        std::lock_guard lock(mutex_);
        if (pair_) channelsAtLeave_.push_back(pair_->infos().size());
        return false;
    }
    std::vector<size_t> channelsAtLeave() const {
        std::lock_guard lock(mutex_);
        return channelsAtLeave_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<DataChannelPair> pair_;
    std::vector<size_t> channelsAtLeave_;
};

class LeaveCleanLogE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    void TearDown() override {
        DevServerTest::TearDown();
        // Back to the threshold of whatever handler the package logger has after the test.
        WebRTCLogBridge::start();
    }

    const std::shared_ptr<LeaveWatch> hooks = std::make_shared<LeaveWatch>();
};

TEST_F(LeaveCleanLogE2ETest, TheDataChannelsAreClosedBeforeTheLeaveAndLibwebrtcHasNothingToReport) {
    LogCapture capture(Level::warning);
    WebRTCLogBridge::start();
    std::vector<std::shared_ptr<Room>> rooms;
    for (int i = 0; i < 2; ++i) rooms.push_back(Room::make(std::make_shared<RecordingRoomDelegate>(), loopbackConnectOptions()));
    // The same rooms twice: the second connection opens fresh channels in the same pairs.
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        for (size_t i = 0; i < rooms.size(); ++i) {
            const std::string name = i == 0 ? "alice" : "bob";
            rooms[i]->connect(server->url(), server->tokens().issue(name, name, "leave")).wait(kWait);
        }
        for (const auto& room : rooms) room->localParticipant()->setMicrophone(true).wait(kWait);
        // A call under way: each has its data channels open and receives the other's microphone.
        for (const auto& room : rooms) {
            ASSERT_TRUE(waitUntil([&] { return RoomInternals::engine(*room)->publisherDC()->isOpen(); }, kWait));
            ASSERT_TRUE(waitUntil(
                [&] {
                    for (const auto& [sid, participant] : room->remoteParticipants()) {
                        for (const auto& publication : participant->audioTracks()) {
                            if (publication->track()) return true;
                        }
                    }
                    return false;
                },
                kWait));
        }
        // One leaves while the other stays, then the other; each resolves once its room is cleaned up.
        for (const auto& room : rooms) {
            hooks->watch(RoomInternals::engine(*room)->publisherDC());
            room->disconnect().wait(kWait);
        }
    }
    // The server reads each leave on its own thread, possibly after the client has finished.
    ASSERT_TRUE(waitUntil([&] { return hooks->channelsAtLeave().size() == 2 * kCycles; }, kWait));
    EXPECT_EQ(hooks->channelsAtLeave(), std::vector<size_t>(2 * kCycles, 0u)) << "channels still attached at a leave";

    ASSERT_TRUE(platform::dispatch::DispatchQueue::waitUntilIdle(kWait));
    std::string errors;
    for (const auto& record : capture.records()) {
        if (record.source == "libwebrtc" && record.level >= Level::error && record.message.find("sctp") != std::string::npos) {
            errors += "  " + record.message + "\n";
        }
    }
    EXPECT_TRUE(errors.empty()) << errors;
}

}  // namespace
}  // namespace pelorix::sdk
