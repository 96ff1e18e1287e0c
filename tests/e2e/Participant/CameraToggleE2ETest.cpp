// A camera switched off and on, quickly or after the others saw it muted, reaches every viewer with
// frames again once it is on: each viewer's current track of it renders new frames.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/VideoTrack.h"
#include "demo/FrameCounter.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;

constexpr double kWait = 20.0;

struct ToggleCase {
    const char* name;
    bool adaptiveStream;  // the viewers' rooms
    bool quick;           // on again at once, or once the viewers saw it muted
};

class CameraToggleE2ETest : public ::pelorix::testing::DevServerTest, public ::testing::WithParamInterface<ToggleCase> {
protected:
    // A viewer's current track of alice's camera, with a counter on it (one per track it had).
    struct Viewer {
        testing::RoomMember* member;
        std::map<std::shared_ptr<VideoTrack>, std::shared_ptr<demo::FrameCounter>> counters;

        std::shared_ptr<RemoteTrackPublication> publication() const {
            for (const auto& [sid, participant] : member->room->remoteParticipants()) {
                if (participant->identity() != "alice") continue;
                return std::dynamic_pointer_cast<RemoteTrackPublication>(
                    participant->getTrackPublication(Track::Source::camera));
            }
            return nullptr;
        }
        // Its current track, and the frames that track rendered since it was first seen here.
        std::pair<std::shared_ptr<VideoTrack>, long> frames() {
            auto publication = this->publication();
            auto track = publication ? std::dynamic_pointer_cast<VideoTrack>(publication->track()) : nullptr;
            if (!track) return {nullptr, -1};
            auto& counter = counters[track];
            if (!counter) {
                counter = std::make_shared<demo::FrameCounter>(true);
                track->add(counter);
            }
            return {track, counter->frames()};
        }
        // Five frames more than at `mark` (all of them, on a track other than the one marked).
        bool framesSince(const std::pair<std::shared_ptr<VideoTrack>, long>& mark) {
            auto now = frames();
            if (!now.first) return false;
            return now.second >= (now.first == mark.first ? mark.second : 0) + 5;
        }
        bool muted() const {
            auto publication = this->publication();
            return publication && publication->muted();
        }
    };

    testing::RoomMember alice;
    RoomOptions viewerOptions() const {
        return RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(), VideoPublishOptions(),
                           AudioPublishOptions(), GetParam().adaptiveStream);
    }
};

TEST_P(CameraToggleE2ETest, EveryViewerGetsFramesOnceTheCameraIsOnAgain) {
    testing::RoomMember bob(testing::defaultLoopbackConnectOptions(), viewerOptions());
    testing::RoomMember carol(testing::defaultLoopbackConnectOptions(), viewerOptions());
    alice.room->connect(url(), token("alice")).wait(kWait);
    bob.room->connect(url(), token("bob")).wait(kWait);
    carol.room->connect(url(), token("carol")).wait(kWait);
    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local->setCamera(true).wait(kWait));
    std::vector<Viewer> viewers{{&bob, {}}, {&carol, {}}};

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto& viewer : viewers) {
            ASSERT_TRUE(waitUntil("frames at " + viewer.member->room->localParticipant()->identity(),
                                  [&] { return viewer.frames().second >= 3 && !viewer.muted(); }, kWait));
        }
        if (GetParam().quick) {
            local->setCamera(false);
        } else {
            ASSERT_NO_THROW(local->setCamera(false).wait(kWait));
            for (auto& viewer : viewers) ASSERT_TRUE(waitUntil([&] { return viewer.muted(); }, kWait));
        }
        ASSERT_NO_THROW(local->setCamera(true).wait(kWait));
        // New frames on each viewer's current track, after the camera is on again.
        std::vector<std::pair<std::shared_ptr<VideoTrack>, long>> before;
        for (auto& viewer : viewers) before.push_back(viewer.frames());
        for (size_t i = 0; i < viewers.size(); ++i) {
            auto& viewer = viewers[i];
            EXPECT_TRUE(waitUntil("new frames at " + viewer.member->room->localParticipant()->identity(), [&] {
                return !viewer.muted() && viewer.framesSince(before[i]);
            }, kWait));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraToggleE2ETest,
                         ::testing::Values(ToggleCase{"Quick", false, true}, ToggleCase{"Later", false, false},
                                           ToggleCase{"QuickAdaptive", true, true},
                                           ToggleCase{"LaterAdaptive", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::sdk
