// A track unpublished soon after its publish resolved, at several delays: the add and the removal may
// reach the server in one offer, or in two. Whatever the timing, the track ends off the server's
// list and off what the other participant sees, and a track published afterwards reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "devserver/DevServer.h"
#include "devserver/MediaRouter.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/DevServerTest.h"
#include "support/RoomMember.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using ::pelorix::testing::waitUntil;

constexpr double kWait = 20.0;
// For what must have happened by now: the server handles an offer within a second of its sending.
constexpr double kSettle = 10.0;

struct UnpublishTiming {
    std::string name;
    bool video;
    int delayMs;  // from the publish's resolution to the unpublish
};

void PrintTo(const UnpublishTiming& row, std::ostream* os) { *os << row.name; }

class UnpublishAfterPublishE2ETest : public ::pelorix::testing::DevServerTest,
                                     public ::testing::WithParamInterface<UnpublishTiming> {
protected:
    // The sids of the tracks the server lists for the participant.
    std::vector<std::string> listedTracks(const std::string& participantSid) {
        std::vector<std::string> sids;
        if (auto info = server->rooms().participant("room1", participantSid)) {
            for (const auto& t : info->tracks()) sids.push_back(t.sid());
        }
        return sids;
    }
    static bool contains(const std::vector<std::string>& sids, const std::string& sid) {
        return std::find(sids.begin(), sids.end(), sid) != sids.end();
    }
};

TEST_P(UnpublishAfterPublishE2ETest, TheTrackLeavesTheServerAndTheOtherParticipant) {
    const auto& row = GetParam();
    testing::RoomMember alice, bob;
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local);
    const auto aliceSid = local->sid();

    std::shared_ptr<LocalTrack> track;
    if (row.video) {
        track = LocalVideoTrack::createCameraTrack(
            std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
    } else {
        track = LocalAudioTrack::createTrack("microphone");
    }
    auto published = row.video ? local->publishVideoTrack(std::static_pointer_cast<LocalVideoTrack>(track))
                               : local->publishAudioTrack(std::static_pointer_cast<LocalAudioTrack>(track));
    // The unpublish is timed from the publish's resolution, on a queue of its own.
    Promise<void> unpublished;
    auto queue = platform::dispatch::DispatchQueue::serial("test.unpublish");
    published.then(queue, [local, queue, unpublished, delay = row.delayMs / 1000.0](
                              const std::shared_ptr<LocalTrackPublication>& publication) {
        queue->asyncAfter(delay, [local, publication, unpublished] { local->unpublish(publication, true).pipe(unpublished); });
    });
    auto publication = published.wait(kWait);
    ASSERT_TRUE(publication);
    const auto trackSid = publication->sid();
    unpublished.wait(kWait);
    EXPECT_FALSE(local->getTrackPublication(trackSid));

    // The server drops it from the participant's list and forwards it to nobody.
    EXPECT_TRUE(waitUntil("the server no longer lists the track", [&] { return !contains(listedTracks(aliceSid), trackSid); },
                          kSettle));
    EXPECT_EQ(server->media()->publishedTrack("room1", trackSid), nullptr);

    // A track published now comes after the removal in what bob hears of alice: once he has it, he
    // has heard of the removal too.
    auto marker = local->publishAudioTrack(LocalAudioTrack::createTrack("marker")).wait(kWait);
    ASSERT_TRUE(marker);
    ASSERT_TRUE(bob.recorder->waitFor("subscribed:" + aliceSid + "/" + marker->sid(), kWait));
    auto remote = bob.room->remoteParticipants();
    ASSERT_TRUE(remote.count(aliceSid));
    EXPECT_FALSE(remote.at(aliceSid)->getTrackPublication(trackSid)) << "bob still sees the unpublished track";
    EXPECT_TRUE(remote.at(aliceSid)->getTrackPublication(marker->sid()));
    EXPECT_EQ(listedTracks(aliceSid), std::vector<std::string>{marker->sid()});
    EXPECT_EQ(server->media()->publishedTrack("room1", trackSid), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Delays, UnpublishAfterPublishE2ETest,
                         ::testing::Values(UnpublishTiming{"Audio0ms", false, 0}, UnpublishTiming{"Audio20ms", false, 20},
                                           UnpublishTiming{"Audio50ms", false, 50},
                                           UnpublishTiming{"Audio100ms", false, 100},
                                           UnpublishTiming{"Video0ms", true, 0}, UnpublishTiming{"Video50ms", true, 50},
                                           UnpublishTiming{"Video100ms", true, 100}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelorix::sdk
