// The provider's camera published through a room's local participant against the development server:
// the buffer track "local-ios" is announced with the camera pipeline's frames fitted to its options,
// and a publish that the room's leave cuts off is no fault of the camera's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/EngineTestSupport.h"
#include "support/DevServerTest.h"
#include "support/LogCapture.h"

namespace olvex::callmodule {
namespace {

using pelorix::testing::waitUntil;
constexpr double kWait = 20.0;

using PublishFiltredCamTrackE2ETest = pelorix::testing::DevServerTest;

TEST_F(PublishFiltredCamTrackE2ETest, TheCameraTrackIsPublishedOnceItsFirstFrameGivesItsSize) {
    auto room = pelorix::sdk::Room::make(nullptr, pelorix::testing::loopbackConnectOptions());
    room->connect(url(), token("host")).wait(kWait);
    auto session = server->waitForSession(0, kWait);
    ASSERT_NE(session, nullptr);

    auto pipeline = publishFiltredCamTrack(room->localParticipant());
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(pipeline->capturer(), nullptr);
    // Nothing is announced before the camera gives the track its first frame.
    EXPECT_TRUE(session->addTrackRequests().empty());
    EXPECT_TRUE(pipeline->startCapture().wait(kWait));

    ASSERT_TRUE(waitUntil([&] { return !session->addTrackRequests().empty(); }, kWait));
    const auto request = session->addTrackRequests().front();
    EXPECT_EQ(request.name(), "local-ios");
    EXPECT_EQ(request.type(), pelorix::VIDEO);
    EXPECT_EQ(request.source(), pelorix::CAMERA);
    // The 1280x720 camera fitted to the track's 1920x1080 options.
    EXPECT_EQ(request.width(), 1920u);
    EXPECT_EQ(request.height(), 1080u);
    ASSERT_TRUE(waitUntil([&] { return room->localParticipant()->tracks().size() == 1; }, kWait));

    EXPECT_TRUE(pipeline->stopCapture().wait(kWait));
    room->disconnect().wait(kWait);
    server->stop();
}

// The room leaves while the publish still waits for the camera's first frame: the publish ends
// with the leave, which the pipeline says at info, not as a fault of the camera's. (The room itself
// logs the failed publish.)
TEST_F(PublishFiltredCamTrackE2ETest, APublishThatTheLeaveCutsOffIsNotLoggedAsAFault) {
    using pelorix::testing::LogCapture;
    using Level = platform::logging::Level;
    auto room = pelorix::sdk::Room::make(nullptr, pelorix::testing::loopbackConnectOptions());
    room->connect(url(), token("host")).wait(kWait);
    LogCapture logs(Level::info);
    auto pipeline = publishFiltredCamTrack(room->localParticipant());
    ASSERT_NE(pipeline, nullptr);

    auto left = room->disconnect();
    // The first frame, after the leave began: the publish meets the leave at its next step.
    EXPECT_TRUE(pipeline->startCapture().wait(kWait));
    left.wait(kWait);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("publishing the camera track "); }, kWait));
    bool saidAtInfo = false;
    for (const auto& record : logs.records()) {
        if (record.message.find("publishing the camera track ") == std::string::npos) continue;
        EXPECT_NE(record.message.find("publishing the camera track ended by the leave: "), std::string::npos)
            << record.message;
        EXPECT_EQ(record.level, Level::info) << record.message;
        saidAtInfo = true;
    }
    EXPECT_TRUE(saidAtInfo) << testing::PrintToString(logs.messages());
    pipeline->stopCapture().wait(kWait);
    server->stop();
}

}  // namespace
}  // namespace olvex::callmodule
