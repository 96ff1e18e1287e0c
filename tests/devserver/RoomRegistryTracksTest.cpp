// The room registry's record of a participant's tracks and metadata.

#include <gtest/gtest.h>

#include "devserver/RoomRegistry.h"

namespace pelorix::devserver {
namespace {

// Drives a RoomRegistry directly, with no server or socket, and checks both what a call returns
// and what a later lookup finds. Each test joins alice first, because the sid given at her join,
// together with the room name, is what the track calls look up. The tracks come from a helper that
// sets the sid alone, so what the registry adds, such as the muted flag or the version, can be
// told from what was put in.
pelorix::TrackInfo track(const std::string& sid) {
    pelorix::TrackInfo t;
    t.set_sid(sid);
    return t;
}

TEST(RoomRegistryTracks, TracksAreListedMutedAndRemovedWithARisingVersion) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    const auto sid = alice.participant.sid();

    auto info = registry.addTrack("room", sid, track("TR_1"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tracks_size(), 1);
    EXPECT_TRUE(info->is_publisher());
    // Copied out because info is overwritten by the next call. The check below asks only for a
    // greater version, so the size of the step is left open.
    const auto v1 = info->version();

    info = registry.setTrackMuted("room", sid, "TR_1", true);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->tracks(0).muted());
    EXPECT_GT(info->version(), v1);

    // A later joiner sees the track in its join snapshot.
    auto bob = registry.join("room", "bob", "Bob");
    ASSERT_EQ(bob.others.size(), 1u);
    EXPECT_EQ(bob.others[0].tracks_size(), 1);

    EXPECT_TRUE(registry.removeTrack("room", sid, "TR_1"));
    // Asks the registry again, so that its stored record is checked and not just the result of
    // removeTrack.
    EXPECT_EQ(registry.participant("room", sid)->tracks_size(), 0);

    info = registry.setMetadata("room", sid, "away");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->metadata(), "away");
    EXPECT_EQ(registry.setRoomMetadata("room", "lights")->metadata(), "lights");
}

// A client that asks again for a track it asked for (its answer lost with a connection) finds the
// track filed the first time, as long as it is published.
TEST(RoomRegistryTracks, ATrackIsFiledUnderItsCidWhileItIsPublished) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    const auto sid = alice.participant.sid();
    ASSERT_TRUE(registry.addTrack("room", sid, track("TR_1"), "camera-cid"));
    auto filed = registry.filedTrack("room", sid, "camera-cid");
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->sid(), "TR_1");
    EXPECT_FALSE(registry.filedTrack("room", sid, "other-cid"));
    auto bob = registry.join("room", "bob", "Bob");
    // A cid belongs to one participant: the same cid under bob's sid finds nothing.
    EXPECT_FALSE(registry.filedTrack("room", bob.participant.sid(), "camera-cid"));

    ASSERT_TRUE(registry.removeTrack("room", sid, "TR_1"));
    EXPECT_FALSE(registry.filedTrack("room", sid, "camera-cid")) << "an unpublished track is filed anew";
    // Reusing the cid after the removal must give TR_2, not the TR_1 filed before.
    ASSERT_TRUE(registry.addTrack("room", sid, track("TR_2"), "camera-cid"));
    EXPECT_EQ(registry.filedTrack("room", sid, "camera-cid")->sid(), "TR_2");
}

TEST(RoomRegistryTracks, UnknownParticipantsRoomsAndTracksChangeNothing) {
    RoomRegistry registry;
    auto alice = registry.join("room", "alice", "Alice");
    const auto sid = alice.participant.sid();
    EXPECT_FALSE(registry.addTrack("room", "PA_nobody", track("TR_1")));
    // Alice's sid is real but the room is not: both have to match.
    EXPECT_FALSE(registry.addTrack("elsewhere", sid, track("TR_1")));
    EXPECT_FALSE(registry.removeTrack("room", sid, "TR_missing"));
    EXPECT_FALSE(registry.setTrackMuted("room", sid, "TR_missing", true));
    EXPECT_FALSE(registry.setMetadata("room", "PA_nobody", "x"));
    EXPECT_FALSE(registry.setRoomMetadata("elsewhere", "x"));
    // The refused calls that named alice must not raise her version either, so it still equals the
    // one from her join.
    EXPECT_EQ(registry.participant("room", sid)->version(), alice.participant.version());
}

}  // namespace
}  // namespace pelorix::devserver
