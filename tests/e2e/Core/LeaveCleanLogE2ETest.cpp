// A user's leave goes out first; the clean-up closes the data channels after it. The server closes
// its peer connections as soon as it has the leave, so the channels' stream reset that follows finds
// the association gone: libwebrtc reports that at debug level only. The server's hook looks at the
// client's channels when the leave arrives (the room's queue, where the clean-up starts, is held
// until then), and no record of libwebrtc's SCTP layer (the association and its channels) at error
// level may reach the package logger.
#include <gtest/gtest.h>

#include <future>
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

TEST_F(LeaveCleanLogE2ETest, TheLeaveGoesOutBeforeTheDataChannelsCloseAndLibwebrtcHasNothingToReport) {
    LogCapture capture(Level::warning);
    WebRTCLogBridge::start();
    std::vector<std::shared_ptr<RecordingRoomDelegate>> delegates;
    std::vector<std::shared_ptr<Room>> rooms;
    for (int i = 0; i < 2; ++i) {
        delegates.push_back(std::make_shared<RecordingRoomDelegate>());
        rooms.push_back(Room::make(delegates.back(), loopbackConnectOptions()));
    }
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
        // And data both ways: the server has taken up each client's channels too (a client's channel
        // is open at the client as soon as it has asked for it). A leave a moment after that, before
        // the server acknowledged the channels, is a race inside the server's stack, not this one.
        for (size_t i = 0; i < rooms.size(); ++i) {
            const std::string text = "hello " + std::to_string(cycle) + "/" + std::to_string(i);
            rooms[i]->localParticipant()->publishData(text).wait(kWait);
            ASSERT_TRUE(delegates[1 - i]->waitFor("data:participant:" + text));
        }
        // One leaves while the other stays, then the other; each resolves once its room is cleaned up.
        for (const auto& room : rooms) {
            const auto pair = RoomInternals::engine(*room)->publisherDC();
            hooks->watch(pair);
            const size_t leaves = hooks->channelsAtLeave().size();
            // The clean-up starts on the room's queue once the leave has been sent: held there, it
            // cannot close the channels before the server has read the leave.
            std::promise<void> gate;
            auto held = gate.get_future().share();
            RoomInternals::queue(*room)->async([held] { held.wait(); });
            auto disconnected = room->disconnect();
            const bool leaveRead = waitUntil([&] { return hooks->channelsAtLeave().size() == leaves + 1; }, kWait);
            gate.set_value();
            ASSERT_TRUE(leaveRead) << "no leave reached the server before the clean-up";
            disconnected.wait(kWait);
            EXPECT_TRUE(pair->infos().empty()) << "channels left attached after the clean-up";
        }
    }
    // The pair's two channels were still in place at every leave.
    EXPECT_EQ(hooks->channelsAtLeave(), std::vector<size_t>(2 * kCycles, 2u)) << "channels closed before a leave";

    // Each room's clean-up has closed its peer connections (each disconnect resolved above); the
    // server closes a participant's once it has the leave, and lets the participant go only after
    // that. Once it has let both go, no SCTP association of the call is left to report anything.
    ASSERT_TRUE(waitUntil([&] { return server->rooms().participants("leave").empty(); }, kWait))
        << server->rooms().participants("leave").size() << " participant(s) left at the server";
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
