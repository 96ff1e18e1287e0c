// A host's switches of its microphone, camera and screen share, through the provider: the last
// switch wins whatever the timing (off then on at once ends on, and the reverse), and a camera
// whose publish was cut off (by the server, or by a full reconnect) comes back. Each case judges
// the end: what the publisher's room holds, what the server lists, what the other host's room
// holds and last heard, and whether frames arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/VideoTrack.h"
#include "demo/FrameCounter.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/EngineTestSupport.h"
#include "support/HostProviders.h"
#include "support/TwoHostsTest.h"

namespace olvex::callmodule {
namespace {

using olvex::core::ScriptedHost;
using pelorix::testing::providerOf;
using pelorix::sdk::Track;
using pelorix::testing::waitUntil;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "switches";

// Swallows the next add-track requests it is told to (the server never answers them).
class AddTrackHooks final : public pelorix::devserver::ServerHooks {
public:
    bool onRequest(const std::shared_ptr<pelorix::devserver::SignalSession>&, const pelorix::SignalRequest& request) override {
        if (request.message_case() != pelorix::SignalRequest::kAddTrack || swallow_.load() <= 0) return false;
        --swallow_;
        ++swallowed_;
        return true;
    }
    void swallow(int count) { swallow_ = count; }
    int swallowed() const { return swallowed_.load(); }

private:
    std::atomic<int> swallow_{0};
    std::atomic<int> swallowed_{0};
};

class HostSwitchesE2ETest : public ::pelorix::testing::TwoHostsTest {
protected:
    SessionOptions sessionOptions() const override {
        pelorix::sdk::VideoPublishOptions video(std::nullopt, std::nullopt, std::nullopt, false);
        pelorix::sdk::RoomOptions room(pelorix::sdk::CameraCaptureOptions(), pelorix::sdk::ScreenShareCaptureOptions(),
                                       pelorix::sdk::AudioCaptureOptions(), video);
        return SessionOptions{pelorix::testing::loopbackConnectOptions(), room};
    }
    std::shared_ptr<pelorix::devserver::ServerHooks> serverHooks() const override { return hooks; }

    void join(ScriptedHost& host) {
        ASSERT_TRUE(host.initSession(server->url()));
        host.initPublisher("LOW");
        ASSERT_TRUE(host.connect(server->tokens().issue(host.name(), host.name(), kRoom)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, kWait)) << callsText(host);
    }
    static void toggle(ScriptedHost& host, Track::Source source, bool enabled) {
        switch (source) {
            case Track::Source::microphone: host.publishAudio(enabled); return;
            case Track::Source::camera: host.publishVideo(enabled); return;
            default: host.publishScreen(enabled); return;
        }
    }

    // Alice's track of `source`: "absent", "muted" or "on", at alice, at the server and at bob.
    std::string atAlice(Track::Source source) const {
        auto room = providerOf(*alice)->room();
        auto local = room ? room->localParticipant() : nullptr;
        auto publication = local ? local->getTrackPublication(source) : nullptr;
        return !publication ? "absent" : publication->muted() ? "muted" : "on";
    }
    std::string atServer(Track::Source source) const {
        auto room = providerOf(*alice)->room();
        auto local = room ? room->localParticipant() : nullptr;
        auto info = local ? server->rooms().participant(kRoom, local->sid()) : std::nullopt;
        if (!info) return "absent";
        for (const auto& track : info->tracks()) {
            if (static_cast<int>(track.source()) == static_cast<int>(source)) return track.muted() ? "muted" : "on";
        }
        return "absent";
    }
    std::shared_ptr<pelorix::sdk::TrackPublication> atBobPublication(Track::Source source) const {
        auto room = providerOf(*bob)->room();
        if (!room) return nullptr;
        for (const auto& [sid, participant] : room->remoteParticipants()) {
            if (participant->identity() == "alice") return participant->getTrackPublication(source);
        }
        return nullptr;
    }
    std::string atBob(Track::Source source) const {
        auto publication = atBobPublication(source);
        return !publication ? "absent" : publication->muted() ? "muted" : "on";
    }
    // What bob's host last heard of alice's microphone ("on"/"muted": on from its publish until a
    // mute is told) or camera ("on"/"off").
    std::string bobHeard(Track::Source source) const {
        std::string last = source == Track::Source::microphone ? "on" : "";
        for (const auto& call : bob->recorder()->calls()) {
            if (call.args.empty() || call.args[0] != "alice") continue;
            if (source == Track::Source::microphone && call.name == "didMute") last = call.args[2] == "true" ? "muted" : "on";
            if (source == Track::Source::camera && call.name == "didRemoteVideoAvailable") last = call.args[2] == "true" ? "on" : "off";
            if (source == Track::Source::camera && call.name == "drawParticipant") last = call.args[2] == "true" ? "on" : "off";
        }
        return last;
    }

    ::testing::AssertionResult endsAs(Track::Source source, const std::string& expected) {
        auto settled = [&] { return atAlice(source) == expected && atServer(source) == expected && atBob(source) == expected; };
        if (!waitUntil(settled, kWait)) {
            return ::testing::AssertionFailure() << "wanted " << expected << "; alice: " << atAlice(source)
                                                 << ", server: " << atServer(source) << ", bob: " << atBob(source);
        }
        return ::testing::AssertionSuccess();
    }

    // Frames of alice's camera arrive at bob.
    ::testing::AssertionResult bobReceivesCameraFrames() {
        std::shared_ptr<pelorix::sdk::VideoTrack> seen;
        auto subscribed = waitUntil("alice's camera subscribed at bob", [&] {
            auto publication = atBobPublication(Track::Source::camera);
            seen = publication ? std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(publication->track()) : nullptr;
            return seen != nullptr;
        }, kWait);
        if (!subscribed) return subscribed;
        auto frames = std::make_shared<pelorix::demo::FrameCounter>();
        seen->add(frames);
        auto arrived = waitUntil("5 frames of alice's camera at bob", [&] { return frames->frames() >= 5; }, kWait);
        seen->remove(frames);
        return arrived;
    }

    std::shared_ptr<AddTrackHooks> hooks = std::make_shared<AddTrackHooks>();
};

// --- The last switch wins --------------------------------------------------------------------------

struct SwitchCase {
    const char* name;
    Track::Source source;
    bool last;  // the second of two switches made back to back
};

class HostLastSwitchE2ETest : public HostSwitchesE2ETest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(HostLastSwitchE2ETest, TwoSwitchesAtOnceEndAsTheLastOne) {
    const auto source = GetParam().source;
    const bool last = GetParam().last;
    join(*alice);
    join(*bob);
    if (source == Track::Source::microphone) {
        // Bob's host follows alice once her video reaches it.
        alice->publishVideo(true);
        ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << callsText(*bob);
    }
    toggle(*alice, source, true);
    ASSERT_TRUE(endsAs(source, "on"));
    if (source == Track::Source::camera) {
        ASSERT_TRUE(bobReceivesCameraFrames());
    }
    const std::string wanted = last ? "on" : "muted";
    // Several rounds: the two switches meet a mute or unmute under way at various points.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!last) {
            toggle(*alice, source, true);
            ASSERT_TRUE(endsAs(source, "on"));
        }
        toggle(*alice, source, !last);
        toggle(*alice, source, last);
        ASSERT_TRUE(endsAs(source, wanted));
        if (!last) {
            // Off stays off: nothing under way switches it on again.
            EXPECT_FALSE(waitUntil([&] { return atAlice(source) != wanted || atServer(source) != wanted; }, 1.0));
        }
    }
    if (source == Track::Source::microphone) {
        EXPECT_TRUE(waitUntil([&] { return bobHeard(source) == wanted; }, kWait)) << callsText(*bob);
    }
    if (source == Track::Source::camera) {
        const std::string heard = last ? "on" : "off";
        EXPECT_TRUE(waitUntil([&] { return bobHeard(source) == heard; }, kWait)) << callsText(*bob);
        if (last) {
            EXPECT_TRUE(bobReceivesCameraFrames());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostLastSwitchE2ETest,
                         ::testing::Values(SwitchCase{"MicrophoneOffOn", Track::Source::microphone, true},
                                           SwitchCase{"MicrophoneOnOff", Track::Source::microphone, false},
                                           SwitchCase{"CameraOffOn", Track::Source::camera, true},
                                           SwitchCase{"CameraOnOff", Track::Source::camera, false},
                                           SwitchCase{"ScreenOffOn", Track::Source::screenShareVideo, true},
                                           SwitchCase{"ScreenOnOff", Track::Source::screenShareVideo, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A switch-off made while the switch-on's publish is still on its way holds once it is published.
TEST_F(HostSwitchesE2ETest, AMicrophoneSwitchedOffWhileItIsBeingPublishedEndsMuted) {
    join(*alice);
    join(*bob);
    alice->publishVideo(true);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << callsText(*bob);
    alice->publishAudio(true);
    alice->publishAudio(false);
    EXPECT_TRUE(endsAs(Track::Source::microphone, "muted"));
    const auto reports = alice->recorder()->matching("emitAudioPublishedChanged");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().text(), "emitAudioPublishedChanged(false)") << callsText(*alice);
    EXPECT_TRUE(waitUntil([&] { return bobHeard(Track::Source::microphone) == "muted"; }, kWait)) << callsText(*bob);
}

// A participant heard only through its microphone: the other host hears each of its mutes.
TEST_F(HostSwitchesE2ETest, TheMutesOfAParticipantWithOnlyAMicrophoneReachTheOtherHost) {
    join(*alice);
    join(*bob);
    alice->publishAudio(true);
    ASSERT_TRUE(endsAs(Track::Source::microphone, "on"));
    ASSERT_TRUE(waitUntil([&] {
        auto publication = atBobPublication(Track::Source::microphone);
        return publication && publication->track();
    }, kWait));
    for (const bool on : {false, true, false}) {
        alice->publishAudio(on);
        const std::string state = on ? "on" : "muted";
        EXPECT_TRUE(endsAs(Track::Source::microphone, state));
        EXPECT_TRUE(waitUntil([&] { return bobHeard(Track::Source::microphone) == state; }, kWait))
            << callsText(*bob);
    }
}

// --- A camera whose publish was cut off -----------------------------------------------------------

// The server never answers the camera's add-track, so its publish fails: the camera's pipeline
// stays without a publication. Switching the camera off and on again publishes it.
TEST_F(HostSwitchesE2ETest, ACameraWhosePublishFailedComesBackWithTheNextSwitchOn) {
    join(*alice);
    join(*bob);
    hooks->swallow(1);
    alice->publishVideo(true);
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }, kWait));
    // The add-track wait runs out (10 s) and the publish stops its track.
    ASSERT_TRUE(waitUntil([&] {
        auto capturer = providerOf(*alice)->localCapturer();
        return capturer && capturer->track() && capturer->track()->trackState() == Track::TrackState::stopped;
    }, 30.0));
    ASSERT_EQ(atAlice(Track::Source::camera), "absent");

    alice->publishVideo(false);
    alice->publishVideo(true);
    EXPECT_TRUE(endsAs(Track::Source::camera, "on"));
    EXPECT_TRUE(bobReceivesCameraFrames());
    EXPECT_TRUE(waitUntil([&] { return bobHeard(Track::Source::camera) == "on"; }, kWait)) << callsText(*bob);
}

// The host switches its camera on and the room reconnects in full before the server has answered
// the camera's add-track: the camera is published once the room is back, and reaches bob.
TEST_F(HostSwitchesE2ETest, ACameraSwitchedOnAsTheRoomReconnectsInFullIsPublishedAfterIt) {
    join(*alice);
    join(*bob);
    hooks->swallow(1);
    alice->publishVideo(true);
    ASSERT_TRUE(waitUntil([&] { return hooks->swallowed() == 1; }, kWait));
    server->refuseUpgrades([](const pelorix::devserver::UpgradeRequest& request) {
        for (const auto& [key, value] : request.query) {
            if (key == "reconnect" && value == "1") return true;
        }
        return false;
    });
    std::shared_ptr<pelorix::devserver::SignalSession> session;
    for (const auto& s : server->sessions()) {
        if (s->info().identity == "alice" && !s->hasEnded()) session = s;
    }
    ASSERT_TRUE(session);
    session->sendLeave(true);
    session->close();
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, 2)) << callsText(*alice);

    EXPECT_TRUE(endsAs(Track::Source::camera, "on"));
    EXPECT_TRUE(bobReceivesCameraFrames());
    EXPECT_TRUE(waitUntil([&] { return bobHeard(Track::Source::camera) == "on"; }, kWait)) << callsText(*bob);
    // And the switches act on it.
    alice->publishVideo(false);
    EXPECT_TRUE(endsAs(Track::Source::camera, "muted"));
    alice->publishVideo(true);
    EXPECT_TRUE(endsAs(Track::Source::camera, "on"));
}

}  // namespace
}  // namespace olvex::callmodule
