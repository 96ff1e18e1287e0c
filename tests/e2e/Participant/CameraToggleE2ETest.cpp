// A camera switched off and on, quickly or after the others saw it muted, reaches every viewer with
// frames again once it is on: each viewer's current track of it renders new frames.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/VideoTrack.h"
#include "devserver/RoomRegistry.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/RoomMember.h"
#include "support/SeedSettings.h"
#include "support/VideoViewer.h"

namespace pelorix::sdk {
namespace {

using testing::waitUntil;
using Viewer = testing::VideoViewer;

constexpr double kWait = 20.0;
// Long enough for a reconnect that runs all its attempts.
constexpr double kSettleWait = 90.0;

struct ToggleCase {
    const char* name;
    bool adaptiveStream;  // the viewers' rooms
    bool quick;           // on again at once, or once the viewers saw it muted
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
    std::vector<Viewer> viewers{{bob.room, "alice"}, {carol.room, "alice"}};

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto& viewer : viewers) {
            ASSERT_TRUE(waitUntil("frames at " + viewer.room->localParticipant()->identity(),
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
        std::vector<Viewer::Mark> before;
        for (auto& viewer : viewers) before.push_back(viewer.frames());
        for (size_t i = 0; i < viewers.size(); ++i) {
            auto& viewer = viewers[i];
            EXPECT_TRUE(waitUntil("new frames at " + viewer.room->localParticipant()->identity(), [&] {
                return !viewer.muted() && viewer.framesSince(before[i]);
            }, kWait));
        }
    }
}

// Random walks of switches: off and on, waited for or not, with or without simulcast, beside a
// microphone and a shared screen or not, viewers with adaptive streams or not, one viewer joining
// part-way, and now and then the server dropping a socket or asking for a full rejoin (of alice or
// of a viewer) as a switch is on its way; a switch goes through the local participant alice's host
// was handed first or the one she has now. Once the camera ends on and the rooms are connected,
// every viewer has it unmuted and gets new frames within 10 s, and so of her shared screen.
// PELORIX_TOGGLE_SEEDS sets the number of seeds (default 3), PELORIX_TOGGLE_FIRST_SEED the first
// one (default 1); a failure names its seed and its steps.
class CameraToggleRandomE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    // Alice's cameras as her room publishes them and as the server lists them ("<sid>:on" or
    // "<sid>:muted" each), and how one viewer sees hers: for a failure's message.
    std::string cameras(const std::shared_ptr<Room>& alice, const std::string& roomName) const {
        std::string atRoom, atServer;
        auto local = alice->localParticipant();
        if (local) {
            for (const auto& [sid, publication] : local->tracks()) {
                if (publication->source() != Track::Source::camera) continue;
                atRoom += " " + sid + (publication->muted() ? ":muted" : ":on");
            }
            if (auto info = server->rooms().participant(roomName, local->sid())) {
                for (const auto& track : info->tracks()) {
                    if (track.source() == pelorix::CAMERA) atServer += " " + track.sid() + (track.muted() ? ":muted" : ":on");
                }
            }
        }
        return "alice publishes [" + atRoom + " ], the server lists [" + atServer + " ]";
    }
    static std::string nameOf(const std::shared_ptr<Room>& room) {
        auto local = room->localParticipant();
        return local ? local->identity() : "(a room between sessions)";
    }
    static std::string sidOf(const std::shared_ptr<Room>& room) {
        auto local = room->localParticipant();
        return local ? local->sid() : "";
    }
    static std::string view(Viewer& viewer) {
        auto publication = viewer.publication();
        return nameOf(viewer.room) + " sees " +
               (!publication ? std::string("no camera") : (publication->muted() ? "it muted" : "it on") +
                                                              std::string(", tracks: ") + viewer.describe());
    }

    // The room's session at the server, unless it has ended or the test dropped it or asked it to
    // leave (the room may not have heard that yet).
    std::shared_ptr<devserver::SignalSession> liveSessionOf(const std::shared_ptr<Room>& room) const {
        auto local = room->localParticipant();
        if (!local) return nullptr;
        for (const auto& session : server->sessions()) {
            if (session->hasEnded() || session->info().participantSid != local->sid() || ending.count(session)) continue;
            return session;
        }
        return nullptr;
    }
    std::set<std::shared_ptr<devserver::SignalSession>> ending;
};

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
        const auto handedOut = alice.room->localParticipant();
        if (microphone) {
            ASSERT_TRUE(handedOut->setMicrophone(true).wait(kWait));
        }
        ASSERT_TRUE(handedOut->setCamera(true).wait(kWait));
        if (screen) {
            ASSERT_TRUE(handedOut->setScreenShare(true).wait(kWait));
        }
        auto aliceSid = [&] {
            auto local = alice.room->localParticipant();
            return local ? local->sid() : std::string();
        };
        std::vector<Viewer> viewers{{bob.room, "alice", Track::Source::camera, aliceSid}};
        std::vector<testing::RoomMember*> members{&alice, &bob};
        const int count = 4 + int(random() % 8);
        const int carolJoinsAt = int(random() % count);
        bool on = true;
        for (int step = 0; step < count; ++step) {
            if (step == carolJoinsAt) {
                carol = std::make_unique<testing::RoomMember>(testing::defaultLoopbackConnectOptions(), options("carol"));
                carol->room->connect(url(), token("carol", room)).wait(kWait);
                viewers.push_back({carol->room, "alice", Track::Source::camera, aliceSid});
                members.push_back(carol.get());
                steps += ", carol joins";
            }
            const bool wait = chance(50);
            on = !on;
            // Through the local participant handed out first (a full rejoin may have replaced it),
            // also while a full rejoin leaves the room without one.
            auto local = alice.room->localParticipant();
            if (chance(50) || !local) local = handedOut;
            steps += std::string(", ") + (on ? "on" : "off") + (local != alice.room->localParticipant() ? " (old)" : "");
            auto switched = local->setCamera(on);
            // Sometimes the server drops a socket or asks for a full rejoin as the switch goes.
            if (chance(25)) {
                auto* member = chance(60) ? &alice : members[1 + random() % (members.size() - 1)];
                const bool rejoin = chance(50);
                // Only of a connected room: a rejoin that loses its socket on the way ends the room.
                auto session = member->room->connectionState().isConnected() ? liveSessionOf(member->room) : nullptr;
                if (session) {
                    steps += std::string(", ") + (rejoin ? "full rejoin of " : "drop of ") +
                             member->room->localParticipant()->identity();
                    ending.insert(session);
                    if (rejoin) {
                        session->sendLeave(true);
                        session->close(1000, "leave");
                    } else {
                        session->drop();
                    }
                }
            }
            if (wait) {
                steps += " (waited)";
                ASSERT_NO_THROW(switched.wait(kSettleWait)) << steps;
                // Sometimes until every viewer saw the switch (muted, or frames again).
                if (chance(50)) {
                    steps += " (seen)";
                    for (auto& viewer : viewers) {
                        ASSERT_TRUE(waitUntil([&] { return on ? !viewer.muted() && viewer.frames().second >= 1 : viewer.muted(); },
                                              kSettleWait))
                            << steps << "; " << view(viewer) << "; " << cameras(alice.room, room) << "; the server forwards "
                            << forwardedTo(sidOf(viewer.room));
                    }
                }
            }
        }
        if (!on) steps += ", on (waited)";
        ASSERT_TRUE(waitUntil([&] {
            for (auto* member : members) {
                if (!member->room->connectionState().isConnected() || !liveSessionOf(member->room)) return false;
            }
            return true;
        }, kSettleWait)) << steps;
        ASSERT_NO_THROW(alice.room->localParticipant()->setCamera(true).wait(kSettleWait)) << steps;
        // One camera, on, at her room and at the server.
        std::string lists;
        EXPECT_TRUE(waitUntil([&] {
            lists = cameras(alice.room, room);
            auto local = alice.room->localParticipant();
            auto publication = local ? local->getTrackPublication(Track::Source::camera) : nullptr;
            const auto sid = publication ? publication->sid() : std::string("none");
            return lists == "alice publishes [ " + sid + ":on ], the server lists [ " + sid + ":on ]";
        }, kWait)) << steps << "; " << lists;
        std::vector<Viewer::Mark> before;
        for (auto& viewer : viewers) before.push_back(viewer.frames());
        bool failed = false;
        for (size_t i = 0; i < viewers.size(); ++i) {
            auto& viewer = viewers[i];
            const bool got = waitUntil([&] { return !viewer.muted() && viewer.framesSince(before[i]); }, 10.0);
            EXPECT_TRUE(got) << nameOf(viewer.room) << " has no new frames; " << steps << "; "
                             << view(viewer) << "; " << cameras(alice.room, room) << "; the server forwards "
                             << forwardedTo(sidOf(viewer.room));
            failed = failed || !got;
        }
        // Her shared screen, on all along, reaches every viewer too.
        for (auto& viewer : viewers) {
            if (!screen) break;
            Viewer share{viewer.room, "alice", Track::Source::screenShareVideo, aliceSid};
            const bool got = waitUntil([&] { return share.frames().second >= 5; }, 10.0);
            EXPECT_TRUE(got) << nameOf(viewer.room) << " has no frames of the screen; "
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
