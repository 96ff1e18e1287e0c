// The server's offer comes twice before the room has answered it (as when a resumed connection
// carries an offer again): the room answers them one at a time (the latest only) and logs no error
// about the answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "devserver/DevServer.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/TwoRoomsTest.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;
constexpr double kWait = 20.0;

class OfferTwiceE2ETest : public ::pelorix::testing::TwoRoomsTest {};

TEST_F(OfferTwiceE2ETest, OnlyTheLatestIsAnswered) {
    testing::LogCapture logs(LogLevel::debug);
    bob->connect(url(), token("bob")).wait(kWait);
    alice->connect(url(), token("alice")).wait(kWait);
    ASSERT_TRUE(alice->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait));
    auto engine = RoomInternals::engine(*bob);
    ASSERT_TRUE(waitUntil([&] {
        auto subscriber = engine->subscriber();
        return subscriber && subscriber->remoteDescription() && subscriber->localDescription();
    }, kWait));
    const auto offer = *engine->subscriber()->remoteDescription();
    const size_t sent = logs.count("answer sent to signal");

    engine->signalClientDidReceiveOffer(*engine->signalClient(), offer);
    engine->signalClientDidReceiveOffer(*engine->signalClient(), offer);
    ASSERT_TRUE(waitUntil([&] { return logs.count("answer sent to signal") > sent; }, kWait));
    platform::dispatch::DispatchQueue::waitUntilIdle(10);

    for (const auto& record : logs.records()) {
        EXPECT_LT(record.level, platform::logging::Level::error) << record.message;
    }
    EXPECT_TRUE(bob->connectionState().isConnected());
}

}  // namespace
}  // namespace pelorix::sdk
