#pragma once
// The fixture of the end-to-end tests of two rooms on one server, "alice" and "bob", made with
// loopback connect options and no delegate; the test connects them. After the test both rooms
// leave (each waited for a bounded time), then the server stops.

#include <memory>

#include "Pelorix/Core/Room.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"

namespace pelorix::testing {

class TwoRoomsTest : public DevServerTest {
protected:
    void TearDown() override {
        constexpr double wait = 20.0;
        alice->disconnect().wait(wait);
        bob->disconnect().wait(wait);
        DevServerTest::TearDown();
    }

    std::shared_ptr<sdk::Room> alice = sdk::Room::make(nullptr, defaultLoopbackConnectOptions());
    std::shared_ptr<sdk::Room> bob = sdk::Room::make(nullptr, defaultLoopbackConnectOptions());
};

}  // namespace pelorix::testing
