// The room registry's participants whose socket ended without a leave: in the room, with their
// tracks, and resumable until their departure expires, and an expiry of an earlier socket never
// forgets a participant that resumed. A join with an identity already in the room replaces that
// participant at once, and a resume that names the replaced one is refused.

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
    EXPECT_TRUE(registry.participant("room", sid)) << "in the room until it departs";
    EXPECT_EQ(registry.departed("room").size(), 1u);
    EXPECT_TRUE(registry.canResume("room", "alice"));

    // The departure expires: the participant is forgotten, with its last info.
    auto gone = registry.expireDeparted("room", sid, alice.owner);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->sid(), sid);
    EXPECT_EQ(gone->identity(), "alice");
    EXPECT_FALSE(registry.canResume("room", "alice"));
    EXPECT_FALSE(registry.participant("room", sid));
    EXPECT_TRUE(registry.departed("room").empty());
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

TEST(RoomRegistryDeparture, ANewcomerDuringADepartureWindowIsToldOfTheParkedParticipantWithItsTracks) {
    RoomRegistry registry;
    auto bob = registry.join("room", "bob", "Bob");
    auto alice = registry.join("room", "alice", "Alice");
    pelorix::TrackInfo camera;
    camera.set_sid("TR_camera");
    camera.set_type(pelorix::VIDEO);
    ASSERT_TRUE(registry.addTrack("room", alice.participant.sid(), camera));
    // The only one still connected leaves on purpose; alice's socket ends.
    registry.leave("room", bob.participant.sid(), bob.owner, false);
    registry.leave("room", alice.participant.sid(), alice.owner, true);

    auto carol = registry.join("room", "carol", "Carol");
    ASSERT_EQ(carol.others.size(), 1u);
    EXPECT_EQ(carol.others[0].sid(), alice.participant.sid());
    EXPECT_EQ(carol.others[0].identity(), "alice");
    ASSERT_EQ(carol.others[0].tracks_size(), 1);
    EXPECT_EQ(carol.others[0].tracks(0).sid(), "TR_camera");
    EXPECT_EQ(carol.room.sid(), bob.room.sid()) << "the room stayed while alice may resume";
    EXPECT_EQ(carol.room.num_participants(), 2u);

    // Once her departure expires, a newcomer no longer hears of her.
    ASSERT_TRUE(registry.expireDeparted("room", alice.participant.sid(), alice.owner));
    auto dave = registry.join("room", "dave", "Dave");
    ASSERT_EQ(dave.others.size(), 1u);
    EXPECT_EQ(dave.others[0].identity(), "carol");
}

// Whether the participant that a second join of its identity replaces is connected or waits to resume.
class RoomRegistryReplace : public ::testing::TestWithParam<bool> {};

TEST_P(RoomRegistryReplace, ASecondJoinWithOneIdentityReplacesTheFirst) {
    const bool parked = GetParam();
    RoomRegistry registry;
    auto bob = registry.join("room", "bob", "Bob");
    auto first = registry.join("room", "alice", "Alice");
    EXPECT_FALSE(first.replaced);
    if (parked) registry.leave("room", first.participant.sid(), first.owner, true);

    auto second = registry.join("room", "alice", "Alice");
    EXPECT_FALSE(second.resumed);
    EXPECT_NE(second.participant.sid(), first.participant.sid());
    ASSERT_TRUE(second.replaced);
    EXPECT_EQ(second.replaced->sid(), first.participant.sid());
    EXPECT_EQ(second.replacedOwner, first.owner);
    ASSERT_EQ(second.others.size(), 1u) << "the replaced one is not among the others";
    EXPECT_EQ(second.others[0].sid(), bob.participant.sid());

    auto all = registry.participants("room");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(registry.departed("room").empty());
    EXPECT_FALSE(registry.participant("room", first.participant.sid()));
    // The first session's end and its expiry touch nothing of the second.
    registry.leave("room", first.participant.sid(), first.owner, true);
    EXPECT_FALSE(registry.expireDeparted("room", first.participant.sid(), first.owner));
    EXPECT_TRUE(registry.participant("room", second.participant.sid()));
    EXPECT_TRUE(registry.departed("room").empty());
    // A quick reconnect of that identity resumes the second.
    auto resumed = registry.resume("room", "alice", "Alice");
    EXPECT_TRUE(resumed.resumed);
    EXPECT_FALSE(resumed.replaced);
    EXPECT_EQ(resumed.participant.sid(), second.participant.sid());
    // A resume that names the first (its client's token does) finds nobody to carry on, and so
    // never takes the second's place.
    EXPECT_FALSE(registry.canResume("room", "alice", first.participant.sid()));
    EXPECT_TRUE(registry.wasReplaced("room", first.participant.sid()));
    EXPECT_FALSE(registry.wasReplaced("room", second.participant.sid()));
    EXPECT_FALSE(registry.wasReplaced("other room", first.participant.sid()));
    EXPECT_TRUE(registry.canResume("room", "alice", second.participant.sid()));
    EXPECT_FALSE(registry.canResume("room", "bob", second.participant.sid())) << "another identity's sid";
    auto named = registry.resume("room", "alice", "Alice", second.participant.sid());
    EXPECT_TRUE(named.resumed);
    EXPECT_EQ(named.participant.sid(), second.participant.sid());
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomRegistryReplace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Parked" : "Connected"; });

TEST(RoomRegistryDeparture, ALeaveOnPurposeCannotBeResumedNorExpires) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    registry.leave("room", alice.participant.sid(), alice.owner, false);
    EXPECT_FALSE(registry.canResume("room", "alice"));
    EXPECT_FALSE(registry.expireDeparted("room", alice.participant.sid(), alice.owner));
}

}  // namespace
}  // namespace pelorix::devserver
