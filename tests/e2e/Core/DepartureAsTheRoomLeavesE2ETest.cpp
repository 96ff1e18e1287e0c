// A departure of a participant the host heard join that reaches the room as it disconnects (the
// disconnect has begun, its clean-up has not yet dropped the participants) is told as a leave: a
// host that keeps a list from the joins and leaves it hears ends with it empty.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "devserver/DevServer.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingRoomDelegate.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;
constexpr double kWait = 20.0;

class DepartureAsTheRoomLeavesE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        release();
        alice->disconnect().wait(kWait);
        bob->disconnect().wait(kWait);
        DevServerTest::TearDown();
    }
    // Holds the queue on which bob's room hears its signalling client, until release().
    void hold() {
        RoomInternals::signalClient(*bob).multicastQueue()->async([this] {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return free; });
        });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            free = true;
        }
        released.notify_all();
    }

    std::shared_ptr<Room> alice = Room::make(nullptr, testing::defaultLoopbackConnectOptions());
    std::shared_ptr<Room> bob = Room::make(nullptr, testing::defaultLoopbackConnectOptions());
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
};

TEST_F(DepartureAsTheRoomLeavesE2ETest, TheLeaveIsTold) {
    auto events = std::make_shared<testing::RecordingRoomDelegate>();
    bob->add(events);
    bob->connect(url(), token("bob")).wait(kWait);
    alice->connect(url(), token("alice")).wait(kWait);
    const std::string aliceSid = alice->localParticipant()->sid();
    ASSERT_TRUE(events->waitFor("join:" + aliceSid));
    auto participant = bob->remoteParticipants().at(aliceSid);
    ASSERT_TRUE(ParticipantInternals::info(*participant));

    // Bob's disconnect begins; before its clean-up reaches his participants, alice's departure
    // comes in, as the server tells it.
    hold();
    auto disconnected = bob->disconnect();
    ASSERT_TRUE(waitUntil([&] {
        return RoomInternals::engine(*bob)->state().read([](const Engine::State& s) { return s.connectionState.isDisconnected(); });
    }, kWait));
    ParticipantInfo departure = *ParticipantInternals::info(*participant);
    departure.set_state(ParticipantInfo::DISCONNECTED);
    departure.clear_tracks();
    departure.set_version(departure.version() + 1);
    RoomInternals::signalClientDelegate(*bob).signalClient(RoomInternals::signalClient(*bob), {departure});
    release();
    disconnected.wait(kWait);

    EXPECT_TRUE(events->waitFor("leave:" + aliceSid)) << ::testing::PrintToString(events->events());
    EXPECT_EQ(events->count("leave:" + aliceSid), 1u);
    EXPECT_TRUE(bob->remoteParticipants().empty());
}

}  // namespace
}  // namespace pelorix::sdk
