// A camera switched off and on, quickly or after the others saw it muted, reaches every viewer with
// frames again once it is on: each viewer's current track of it renders new frames.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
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
#include "support/SeedSettings.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;

constexpr double kWait = 20.0;

struct ToggleCase {
    const char* name;
    bool adaptiveStream;  // the viewers' rooms
    bool quick;           // on again at once, or once the viewers saw it muted
};

// A viewer's current track of alice's camera (or another of her videos), with a counter on it (one
// per track it had).
struct Viewer {
    testing::RoomMember* member;
    std::map<std::shared_ptr<VideoTrack>, std::shared_ptr<demo::FrameCounter>> counters;
    Track::Source source = Track::Source::camera;

    std::shared_ptr<RemoteTrackPublication> publication() const {
        for (const auto& [sid, participant] : member->room->remoteParticipants()) {
            if (participant->identity() != "alice") continue;
            return std::dynamic_pointer_cast<RemoteTrackPublication>(
                participant->getTrackPublication(source));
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

class CameraToggleE2ETest : public ::pelorix::testing::DevServerTest, public ::testing::WithParamInterface<ToggleCase> {
protected:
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

// Random walks of switches: off and on, waited for or not, with or without simulcast, beside a
// microphone and a shared screen or not, viewers with adaptive streams or not, one viewer joining
// part-way. Once the camera ends on, every viewer
// has it unmuted and gets new frames within 10 s. PELORIX_TOGGLE_SEEDS sets the number of seeds
// (default 3), PELORIX_TOGGLE_FIRST_SEED the first one (default 1); a failure names its seed and
// its steps.
class CameraToggleRandomE2ETest : public ::pelorix::testing::DevServerTest {};

TEST_F(CameraToggleRandomE2ETest, RandomSwitchesEndWithFramesAtEveryViewer) {
    const int seeds = ::pelorix::testing::envNumber("PELORIX_TOGGLE_SEEDS", 3);
    const int first = ::pelorix::testing::envNumber("PELORIX_TOGGLE_FIRST_SEED", 1);
    for (int seed = first; seed < first + seeds; ++seed) {
        std::mt19937 random(static_cast<uint32_t>(seed));
        auto chance = [&](int percent) { return int(random() % 100) < percent; };
        const bool simulcast = chance(60);
        const bool microphone = chance(50);
        const bool screen = chance(50);
        const std::string room = "toggle" + std::to_string(seed);
        std::string steps = std::string(simulcast ? "simulcast" : "one stream") + (microphone ? ", microphone" : "") +
                            (screen ? ", screen share" : "");
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto options = [&](const std::string& who) {
            const bool adaptive = chance(50);
            if (adaptive) steps += ", " + who + " adaptive";
            return RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                               VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, simulcast), AudioPublishOptions(),
                               adaptive);
        };
        testing::RoomMember alice(testing::defaultLoopbackConnectOptions(), options("alice"));
        testing::RoomMember bob(testing::defaultLoopbackConnectOptions(), options("bob"));
        std::unique_ptr<testing::RoomMember> carol;
        alice.room->connect(url(), token("alice", room)).wait(kWait);
        bob.room->connect(url(), token("bob", room)).wait(kWait);
        auto local = alice.room->localParticipant();
        if (microphone) {
            ASSERT_TRUE(local->setMicrophone(true).wait(kWait));
        }
        ASSERT_TRUE(local->setCamera(true).wait(kWait));
        if (screen) {
            ASSERT_TRUE(local->setScreenShare(true).wait(kWait));
        }
        std::vector<Viewer> viewers{{&bob, {}}};
        const int count = 4 + int(random() % 8);
        const int carolJoinsAt = int(random() % count);
        bool on = true;
        for (int step = 0; step < count; ++step) {
            if (step == carolJoinsAt) {
                carol = std::make_unique<testing::RoomMember>(testing::defaultLoopbackConnectOptions(), options("carol"));
                carol->room->connect(url(), token("carol", room)).wait(kWait);
                viewers.push_back({carol.get(), {}});
                steps += ", carol joins";
            }
            const bool wait = chance(50);
            on = !on;
            steps += std::string(", ") + (on ? "on" : "off") + (wait ? " (waited)" : "");
            auto switched = local->setCamera(on);
            if (wait) {
                ASSERT_NO_THROW(switched.wait(kWait)) << steps;
                // Sometimes until every viewer saw the switch (muted, or frames again).
                if (chance(50)) {
                    steps += " (seen)";
                    for (auto& viewer : viewers) {
                        ASSERT_TRUE(waitUntil([&] { return on ? !viewer.muted() && viewer.frames().second >= 1 : viewer.muted(); },
                                              kWait))
                            << steps;
                    }
                }
            }
        }
        if (!on) steps += ", on (waited)";
        ASSERT_NO_THROW(local->setCamera(true).wait(kWait)) << steps;
        std::vector<std::pair<std::shared_ptr<VideoTrack>, long>> before;
        for (auto& viewer : viewers) before.push_back(viewer.frames());
        bool failed = false;
        for (size_t i = 0; i < viewers.size(); ++i) {
            auto& viewer = viewers[i];
            const bool got = waitUntil([&] { return !viewer.muted() && viewer.framesSince(before[i]); }, 10.0);
            EXPECT_TRUE(got) << viewer.member->room->localParticipant()->identity() << " has no new frames; muted "
                             << viewer.muted() << "; " << steps;
            failed = failed || !got;
        }
        // Her shared screen, on all along, reaches every viewer too.
        for (auto& viewer : viewers) {
            if (!screen) break;
            Viewer share{viewer.member, {}, Track::Source::screenShareVideo};
            const bool got = waitUntil([&] { return share.frames().second >= 5; }, 10.0);
            EXPECT_TRUE(got) << viewer.member->room->localParticipant()->identity() << " has no frames of the screen; "
                             << steps;
            failed = failed || !got;
        }
        if (failed) std::cout << "seed " << seed << " failed: " << steps << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraToggleE2ETest,
                         ::testing::Values(ToggleCase{"Quick", false, true}, ToggleCase{"Later", false, false},
                                           ToggleCase{"QuickAdaptive", true, true},
                                           ToggleCase{"LaterAdaptive", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::sdk
