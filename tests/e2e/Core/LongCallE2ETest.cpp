// A long call with people coming and going, against the development server: a room that stays
// while many short sessions publish to it and leave keeps nothing of them. Its subscriber
// connection holds a receive stream only for what is forwarded now, the server's offers hold no
// m-section per departed track, and the process (room and server both) ends with as many threads as
// it had after the first few sessions.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "support/DevServerTest.h"
#include "support/RawParticipant.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using raw::RawParticipant;
using ::pelorix::testing::waitUntil;

constexpr double kWait = 20.0;

// Threads of this process: the room's, the server's and libwebrtc's.
int processThreads() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (auto* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

class FrameCounter final : public VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {160, 120}; }
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (frame) ++frames;
    }
    std::atomic<int> frames{0};
};

// Closes a participant's connections when the test lets go of it, failed or not.
struct LeavesAtExit {
    std::shared_ptr<RawParticipant> participant;
    ~LeavesAtExit() { participant->leave(); }
};

class LongCallE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        staying.reset();
        DevServerTest::TearDown();
    }

    std::shared_ptr<platform::webrtc::RTCPeerConnection> subscriberConnection() const {
        auto subscriber = RoomInternals::engine(*staying->room)->subscriber();
        return subscriber ? subscriber->peerConnection() : nullptr;
    }
    // Media sections of the staying room's subscriber connection that still receive (not stopped).
    int receivingSections() const {
        auto pc = subscriberConnection();
        if (!pc) return -1;
        int count = 0;
        for (const auto& transceiver : pc->transceivers()) count += !transceiver->isStopped();
        return count;
    }
    // The m-sections of the server's last offer to the staying room.
    int offeredSections() const {
        auto pc = subscriberConnection();
        auto offer = pc ? pc->remoteDescription() : std::nullopt;
        if (!offer) return -1;
        int count = 0;
        for (size_t line = 0; line < offer->sdp.size(); line = offer->sdp.find('\n', line) + 1) {
            count += offer->sdp.compare(line, 2, "m=") == 0;
            if (offer->sdp.find('\n', line) == std::string::npos) break;
        }
        return count;
    }

    // One short session: a participant joins, publishes a camera and a microphone, the staying room
    // receives both (and shows the video when `watch`), and the participant leaves.
    void shortSession(int n, bool watch) {
        auto guest = std::make_shared<RawParticipant>();
        LeavesAtExit leaves{guest};
        guest->join(url(), token("guest-" + std::to_string(n)));
        guest->connectAll();
        auto video = guest->publishVideo("camera", 160, 120);
        auto audio = guest->publishAudio("microphone", true);
        auto& recorder = *staying->recorder;
        ASSERT_TRUE(recorder.waitFor("subscribed:" + guest->sid() + "/" + video.info.sid(), kWait)) << "session " << n;
        ASSERT_TRUE(recorder.waitFor("subscribed:" + guest->sid() + "/" + audio.info.sid(), kWait)) << "session " << n;
        if (watch) {
            auto participant = staying->room->remoteParticipants().at(guest->sid());
            auto track = std::dynamic_pointer_cast<RemoteVideoTrack>(
                participant->getTrackPublication(video.info.sid())->track());
            ASSERT_TRUE(track);
            auto counter = std::make_shared<FrameCounter>();
            track->add(std::shared_ptr<VideoRenderer>(counter));
            EXPECT_TRUE(waitUntil("frames of session " + std::to_string(n), [&] { return counter->frames.load() >= 3; }));
        }
        guest->signal->sendLeave().wait(kWait);
        ASSERT_TRUE(recorder.waitFor("leave:" + guest->sid(), kWait)) << "session " << n;
    }

    // Nobody but the staying room is left: its subscriber connection receives nothing.
    ::testing::AssertionResult settled() {
        return waitUntil("no receiving m-section left", [&] { return receivingSections() == 0; }, kWait);
    }

    std::unique_ptr<::pelorix::testing::RoomMember> staying;
};

TEST_F(LongCallE2ETest, AStayingRoomKeepsNothingOfTheSessionsThatCameAndWent) {
    constexpr int kWarmUp = 3;
    constexpr int kSessions = 40;
    staying = std::make_unique<::pelorix::testing::RoomMember>();
    staying->room->connect(url(), token("stays")).wait(kWait);

    for (int n = 0; n < kWarmUp; ++n) ASSERT_NO_FATAL_FAILURE(shortSession(n, false));
    ASSERT_TRUE(settled()) << receivingSections() << " m-sections still receive";
    const int baseline = processThreads();

    for (int n = kWarmUp; n < kSessions; ++n) ASSERT_NO_FATAL_FAILURE(shortSession(n, n == kSessions - 1));
    // Every departed track's m-section is given back: the staying room receives nothing, and the
    // server's offer holds its data section and at most a few rejected m-sections waiting for reuse
    // (one camera and one microphone at a time came and went).
    EXPECT_TRUE(settled()) << receivingSections() << " m-sections still receive after " << kSessions << " sessions";
    EXPECT_LE(offeredSections(), 5);
    // The receive streams (two threads each for video), the server's send streams (an encoder
    // thread each for audio) and their connections all went: as many threads as after the warm-up,
    // give or take a few of libwebrtc's pools.
    EXPECT_TRUE(waitUntil("threads back to " + std::to_string(baseline),
                          [&] { return processThreads() <= baseline + 6; }, kWait, std::chrono::milliseconds(50)))
        << processThreads() << " threads after " << kSessions << " sessions, " << baseline << " after " << kWarmUp;
}

// A track unsubscribed from and subscribed to again, over and over: each time the server makes its
// m-section inactive the room gives the receive stream back, and the track comes back with its
// media on an m-section that the server reuses. The last round subscribes again at once, while the
// server may still be offering the inactive m-section.
TEST_F(LongCallE2ETest, AnUnsubscribedTrackFreesItsReceiveStreamAndComesBackWhenSubscribedAgain) {
    constexpr int kRounds = 6;
    staying = std::make_unique<::pelorix::testing::RoomMember>();
    staying->room->connect(url(), token("stays")).wait(kWait);
    auto guest = std::make_shared<RawParticipant>();
    LeavesAtExit leaves{guest};
    guest->join(url(), token("guest"));
    guest->connectAll();
    auto video = guest->publishVideo("camera", 160, 120);
    auto& recorder = *staying->recorder;
    const std::string pub = guest->sid() + "/" + video.info.sid();
    ASSERT_TRUE(recorder.waitFor("subscribed:" + pub, kWait));
    auto publication = staying->room->remoteParticipants().at(guest->sid())->getTrackPublication(video.info.sid());
    ASSERT_TRUE(publication);

    for (int round = 1; round <= kRounds; ++round) {
        const bool atOnce = round == kRounds;
        publication->set(false).wait(kWait);
        if (!atOnce) {
            ASSERT_TRUE(waitUntil([&] { return recorder.count("unsubscribed:" + pub) == static_cast<size_t>(round); }, kWait))
                << "round " << round;
            ASSERT_TRUE(settled()) << "round " << round << ": " << receivingSections() << " m-sections still receive";
        }
        publication->set(true).wait(kWait);
        // Switched off and on at once, the server may make both changes in one negotiation, and the
        // track then stays subscribed without an event: what counts is that it ends subscribed.
        const auto endsSubscribed = [&] {
            const size_t subscribed = recorder.count("subscribed:" + pub);
            return publication->track() != nullptr && subscribed == recorder.count("unsubscribed:" + pub) + 1 &&
                   (atOnce ? subscribed >= static_cast<size_t>(round) : subscribed == static_cast<size_t>(round + 1));
        };
        ASSERT_TRUE(waitUntil(endsSubscribed, kWait))
            << "round " << round << ": subscribed " << recorder.count("subscribed:" + pub) << " times, unsubscribed "
            << recorder.count("unsubscribed:" + pub) << " times";
        // Frames reach the track the publication has at the end (a late unsubscription and
        // subscription may still replace the one it had above).
        std::vector<std::pair<std::shared_ptr<RemoteVideoTrack>, std::shared_ptr<FrameCounter>>> counted;
        const auto framesOnTheCurrentTrack = [&] {
            auto track = std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track());
            if (!track) return false;
            auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == track; });
            if (it == counted.end()) {
                counted.emplace_back(track, std::make_shared<FrameCounter>());
                track->add(std::shared_ptr<VideoRenderer>(counted.back().second));
                it = std::prev(counted.end());
            }
            return it->second->frames.load() >= 3 && endsSubscribed();
        };
        ASSERT_TRUE(waitUntil("frames in round " + std::to_string(round), framesOnTheCurrentTrack, kWait));
    }
    EXPECT_TRUE(waitUntil("one receiving m-section", [&] { return receivingSections() == 1; }, kWait))
        << receivingSections() << " m-sections receive";
    EXPECT_LE(offeredSections(), 4);
}

}  // namespace
}  // namespace pelorix::sdk
