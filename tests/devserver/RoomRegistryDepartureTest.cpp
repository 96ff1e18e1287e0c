// The room registry's participants whose socket ended without a leave: resumable until their
// departure expires, and an expiry of an earlier socket never forgets a participant that resumed.

#include <gtest/gtest.h>

#include "devserver/RoomRegistry.h"

namespace pelorix::devserver {
namespace {

TEST(RoomRegistryDeparture, AParticipantWhoseSocketEndedResumesUntilItsDepartureExpires) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    registry.join("room", "bob", "Bob");
    const auto sid = alice.participant.sid();

    registry.leave("room", sid, alice.owner, true);
    EXPECT_FALSE(registry.participant("room", sid));
    EXPECT_TRUE(registry.canResume("room", "alice"));

    // The departure expires: the participant is forgotten, with its last info.
    auto gone = registry.expireDeparted("room", sid, alice.owner);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->sid(), sid);
    EXPECT_EQ(gone->identity(), "alice");
    EXPECT_FALSE(registry.canResume("room", "alice"));
    EXPECT_FALSE(registry.expireDeparted("room", sid, alice.owner)) << "expires once";
    // A reconnect now is a fresh join, under a new sid.
    auto again = registry.resume("room", "alice", "Alice");
    EXPECT_FALSE(again.resumed);
    EXPECT_NE(again.participant.sid(), sid);
}

TEST(RoomRegistryDeparture, AnExpiryOfAnEarlierSocketLeavesAParticipantThatResumed) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    const auto sid = alice.participant.sid();
    registry.leave("room", sid, alice.owner, true);

    auto resumed = registry.resume("room", "alice", "Alice");
    ASSERT_TRUE(resumed.resumed);
    EXPECT_EQ(resumed.participant.sid(), sid);
    EXPECT_FALSE(registry.expireDeparted("room", sid, alice.owner)) << "back in the room";
    ASSERT_TRUE(registry.participant("room", sid));

    // Its second socket ends too: only that socket's departure forgets it.
    registry.leave("room", sid, resumed.owner, true);
    EXPECT_FALSE(registry.expireDeparted("room", sid, alice.owner));
    EXPECT_TRUE(registry.canResume("room", "alice"));
    EXPECT_TRUE(registry.expireDeparted("room", sid, resumed.owner));
}

TEST(RoomRegistryDeparture, ALeaveOnPurposeCannotBeResumedNorExpires) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    registry.leave("room", alice.participant.sid(), alice.owner, false);
    EXPECT_FALSE(registry.canResume("room", "alice"));
    EXPECT_FALSE(registry.expireDeparted("room", alice.participant.sid(), alice.owner));
}

}  // namespace
}  // namespace pelorix::devserver
