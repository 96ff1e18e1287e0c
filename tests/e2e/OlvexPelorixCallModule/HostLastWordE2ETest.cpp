// What each host last heard of every other participant, judged against the truth at the end of
// ordinary app flows: whether she is in the call (her room, the server's listing), whether her
// microphone is muted and whether any of her videos is on (her room, the server, the viewer's
// room, frames at the viewer), and which video picture-in-picture shows. Two or three scripted
// hosts run the flows through their providers on the in-process server.
//
// A host's last word on a participant: availability, the last didParticipantAvailable; the
// microphone, the last didMute (on until one says muted); the video, the last of
// didRemoteVideoAvailable's published flag and drawParticipant's video flag (off until one says on).
//
// PELORIX_HOSTFLOW_SEEDS sets the number of seeds of the random flows (default 4),
// PELORIX_HOSTFLOW_FIRST_SEED the first one (default 1); a failure names its seed and its steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/VideoTrack.h"
#include "demo/FrameCounter.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/SignalSession.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "platform/uikit/UIApplication.h"
#include "support/EngineTestSupport.h"
#include "support/HostProviders.h"
#include "support/LogCapture.h"
#include "support/SeedSettings.h"
#include "support/RecordingRoomDelegate.h"
#include "support/TwoHostsTest.h"
#include "support/Wait.h"

namespace olvex::callmodule {
namespace {

using pelorix::testing::envNumber;
using olvex::core::ScriptedHost;
using pelorix::sdk::Track;
using pelorix::testing::providerOf;
using pelorix::testing::remoteNamed;
using pelorix::testing::waitUntil;
constexpr double kWait = 30.0;


// The application leaves the foreground and comes back, `times` times, without waiting.
void flipBackground(int times) {
    auto& app = platform::uikit::UIApplication::shared();
    for (int i = 0; i < times; ++i) {
        app.willResignActive();
        app.didEnterBackground();
        app.willEnterForeground();
        app.didBecomeActive();
    }
}

class HostLastWordE2ETest : public ::pelorix::testing::LightTwoHostsTest {
protected:
    HostLastWordE2ETest() { roomName = "lastword"; }
    void TearDown() override {
        if (carol) carol->disconnect();
        carol.reset();
        LightTwoHostsTest::TearDown();
    }

    static bool connected(const ScriptedHost& host) {
        auto room = providerOf(host)->room();
        return room && room->connectionState().isConnected() && room->localParticipant();
    }

    // --- The host's last word ---------------------------------------------------------------------
    static std::string availabilityWord(const ScriptedHost& viewer, const std::string& identity) {
        return lastAvailability(viewer, identity);
    }
    static bool microphoneMutedWord(const ScriptedHost& viewer, const std::string& identity) {
        const auto mutes = viewer.recorder()->matching("didMute", {identity});
        return !mutes.empty() && mutes.back().args[2] == "true";
    }
    static bool videoWord(const ScriptedHost& viewer, const std::string& identity) {
        std::string word = "false";
        for (const auto& call : viewer.recorder()->calls()) {
            if (call.args.empty() || call.args[0] != identity) continue;
            if (call.name == "didRemoteVideoAvailable" || call.name == "drawParticipant") word = call.args[2];
        }
        return word == "true";
    }

    // --- The truth ----------------------------------------------------------------------------------
    // Whether `viewer`'s last word on `subject` is the truth, and why not. The truth is only judged
    // once the subject's room, the server and the viewer's room agree on it.
    ::testing::AssertionResult wordIsTrue(const ScriptedHost& viewer, const ScriptedHost& subject) const {
        const auto& identity = subject.name();
        auto fail = [&](const std::string& why) {
            return ::testing::AssertionFailure() << viewer.name() << " on " << identity << ": " << why;
        };
        if (!connected(viewer)) return fail("the viewer is not connected");
        auto remote = remoteNamed(viewer, identity);
        const bool present = connected(subject) && serverLists(identity);
        if (!present) {
            if (serverLists(identity) || remote) return fail("not settled: absent at her side only");
            const auto word = availabilityWord(viewer, identity);
            if (word == "true") return fail("told available, but she is not in the call");
            return ::testing::AssertionSuccess();
        }
        if (!remote) return fail("not settled: the viewer's room does not hold her");
        if (availabilityWord(viewer, identity) != "true") {
            return fail("told \"" + availabilityWord(viewer, identity) + "\" on her availability, she is in the call");
        }
        auto local = providerOf(subject)->room()->localParticipant();
        auto info = server->rooms().participant(roomName, local->sid());
        if (!info) return fail("not settled: the server does not list her session");
        auto serverMuted = [&](Track::Source source) -> std::optional<bool> {
            for (const auto& track : info->tracks()) {
                if (static_cast<int>(track.source()) == static_cast<int>(source)) return track.muted();
            }
            return std::nullopt;
        };
        // The microphone.
        if (auto microphone = local->getTrackPublication(Track::Source::microphone)) {
            const bool muted = microphone->muted();
            auto seen = remote->getTrackPublication(Track::Source::microphone);
            if (serverMuted(Track::Source::microphone) != muted || !seen || seen->muted() != muted) {
                return fail("not settled: her microphone");
            }
            if (microphoneMutedWord(viewer, identity) != muted) {
                return fail(std::string("told her microphone is ") + (muted ? "on" : "muted") + ", it is " +
                            (muted ? "muted" : "on"));
            }
        }
        // The videos: on when any of them is.
        bool videoOn = false;
        for (const auto& publication : local->localVideoTracks()) {
            auto seen = remote->getTrackPublication(publication->source());
            if (serverMuted(publication->source()) != publication->muted() || !seen ||
                seen->muted() != publication->muted() || !seen->track()) {
                return fail("not settled: her video " + std::to_string(static_cast<int>(publication->source())));
            }
            videoOn = videoOn || !publication->muted();
        }
        if (videoWord(viewer, identity) != videoOn) {
            return fail(std::string("told her video is ") + (videoOn ? "off" : "on") + ", it is " +
                        (videoOn ? "on" : "off"));
        }
        return ::testing::AssertionSuccess();
    }

    // Frames of one of `subject`'s live videos arrive at `viewer`.
    ::testing::AssertionResult framesArrive(const ScriptedHost& viewer, const ScriptedHost& subject) const {
        auto remote = remoteNamed(viewer, subject.name());
        if (!remote) return ::testing::AssertionFailure() << "no " << subject.name() << " at " << viewer.name();
        std::shared_ptr<pelorix::sdk::VideoTrack> live;
        for (const auto& publication : remote->videoTracks()) {
            auto track = std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(publication->track());
            // The camera when it is live, else any live video.
            if (track && !publication->muted() && (!live || publication->source() == Track::Source::camera)) live = track;
        }
        if (!live) return ::testing::AssertionFailure() << "no live video of " << subject.name();
        auto frames = std::make_shared<pelorix::demo::FrameCounter>();
        live->add(frames);
        auto arrived = waitUntil("5 frames of " + subject.name() + " at " + viewer.name(),
                                 [&] { return frames->frames() >= 5; }, kWait);
        live->remove(frames);
        return arrived;
    }

    // Every host's last word on every other is the truth, and stays so once every event the rooms
    // had queued has been handled; frames of each live video arrive. A state that changes after it
    // was judged (a publish or a mute still on its way) is judged again once it has settled, a few
    // times at most.
    void expectLastWordsTrue(const std::vector<ScriptedHost*>& all, const std::string& context = "") {
        // Only a host in a session has a word to judge; every host is judged as a subject.
        std::vector<ScriptedHost*> viewers;
        for (auto* host : all) {
            if (connected(*host)) viewers.push_back(host);
        }
        const auto& hosts = all;
        constexpr int kRounds = 5;
        for (int round = 0; round < kRounds; ++round) {
            for (auto* viewer : viewers) {
                for (auto* subject : hosts) {
                    if (viewer == subject) continue;
                    ::testing::AssertionResult last = ::testing::AssertionSuccess();
                    const bool ok = waitUntil([&] { return bool(last = wordIsTrue(*viewer, *subject)); }, kWait);
                    if (!ok) {
                        ADD_FAILURE() << context << last.message() << "\n" << callsText(*viewer);
                        return;
                    }
                }
            }
            for (auto* viewer : viewers) {
                if (auto room = providerOf(*viewer)->room()) {
                    auto events = std::make_shared<pelorix::testing::RecordingRoomDelegate>();
                    room->add(events);
                    EXPECT_TRUE(events->flush(*room));
                    room->remove(events);
                }
            }
            std::string changed;
            for (auto* viewer : viewers) {
                for (auto* subject : hosts) {
                    if (viewer == subject) continue;
                    if (auto now = wordIsTrue(*viewer, *subject); !now) changed += std::string(now.message()) + "\n";
                }
            }
            if (!changed.empty()) {
                if (round + 1 == kRounds) ADD_FAILURE() << context << "never stayed true:\n" << changed;
                continue;
            }
            for (auto* viewer : viewers) {
                for (auto* subject : hosts) {
                    if (viewer == subject || !connected(*subject)) continue;
                    if (videoWord(*viewer, subject->name())) {
                        EXPECT_TRUE(framesArrive(*viewer, *subject)) << context;
                    }
                }
            }
            return;
        }
    }

    std::unique_ptr<ScriptedHost> carol;
};

// --- A microphone back on after a rejoin ------------------------------------------------------------

struct MicrophoneCase {
    const char* name;
    bool fullReconnect;  // else alice hangs up and joins again
};

class MicrophoneAfterRejoinE2ETest : public HostLastWordE2ETest,
                                     public ::testing::WithParamInterface<MicrophoneCase> {};

INSTANTIATE_TEST_SUITE_P(Routes, MicrophoneAfterRejoinE2ETest,
                         ::testing::Values(MicrophoneCase{"Rejoin", false}, MicrophoneCase{"FullReconnect", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice mutes her microphone (bob hears so), then comes back with it on by a new session or a
// full reconnect: bob's last word is that it is on.
TEST_P(MicrophoneAfterRejoinE2ETest, TheOtherHostHearsItOn) {
    join(*alice);
    join(*bob);
    alice->publishAudio(true);
    alice->publishAudio(false);
    ASSERT_TRUE(waitUntil([&] { return microphoneMutedWord(*bob, "alice"); }, kWait)) << callsText(*bob);
    if (GetParam().fullReconnect) {
        forceFullReconnect(*alice);
        alice->publishAudio(true);
        ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, 2)) << callsText(*alice);
    } else {
        alice->disconnect();
        join(*alice);
        alice->publishAudio(true);
    }
    ASSERT_TRUE(waitUntil([&] {
        auto room = providerOf(*alice)->room();
        auto local = room ? room->localParticipant() : nullptr;
        auto microphone = local ? local->getTrackPublication(Track::Source::microphone) : nullptr;
        return microphone && !microphone->muted();
    }, kWait));
    expectLastWordsTrue({alice.get(), bob.get()});
}

// --- A camera and a screen share --------------------------------------------------------------------

struct VideosCase {
    const char* name;
    bool stopShare;    // else the camera is switched off, the share stays
    bool cameraOnAfter;
};

class CameraAndShareE2ETest : public HostLastWordE2ETest, public ::testing::WithParamInterface<VideosCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, CameraAndShareE2ETest,
                         ::testing::Values(VideosCase{"ShareStopsCameraStaysOn", true, true},
                                           VideosCase{"CameraOffShareStaysOn", false, false},
                                           VideosCase{"ShareStopsCameraOff", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice has her camera and a screen share on; one of them ends: bob's word on her video is whether
// the other is on, and its frames reach him.
TEST_P(CameraAndShareE2ETest, TheWordOnVideoIsWhetherAnyOfHerVideosIsOn) {
    join(*alice);
    join(*bob);
    alice->publishVideo(true);
    alice->publishScreen(true);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait, 2)) << callsText(*bob);
    expectLastWordsTrue({alice.get(), bob.get()}, "both on: ");
    if (!GetParam().cameraOnAfter) alice->publishVideo(false);
    if (GetParam().stopShare) alice->publishScreen(false);
    ASSERT_TRUE(waitUntil([&] {
        auto local = providerOf(*alice)->room()->localParticipant();
        auto camera = local->getTrackPublication(Track::Source::camera);
        auto share = local->getTrackPublication(Track::Source::screenShareVideo);
        const bool shareOff = share == nullptr || share->muted();
        return camera && camera->muted() != GetParam().cameraOnAfter && shareOff == GetParam().stopShare;
    }, kWait));
    expectLastWordsTrue({alice.get(), bob.get()});
}

// --- Picture-in-picture and a screen share ----------------------------------------------------------

// Bob pinned alice and is in the background; her screen share comes and goes: picture-in-picture
// stays on her camera while it is live, and keeps showing its frames once the share has stopped.
// Then her camera is switched off: picture-in-picture moves to her share started again.
TEST_F(HostLastWordE2ETest, PictureInPictureKeepsThePinnedParticipantsLiveVideo) {
    join(*alice);
    join(*bob);
    alice->publishVideo(true);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << callsText(*bob);
    auto view = bob->attachVideo("alice", 0);
    bob->pin("alice");
    auto provider = providerOf(*bob);
    ASSERT_TRUE(waitUntil([&] { return provider->pipController() != nullptr; }, kWait));
    auto layer = provider->pipView()->bufferDisplayLayer();
    ASSERT_NE(layer, nullptr);
    auto samples = [&] {
        size_t n = 0;
        for (const auto& r : layer->records()) {
            n += r.kind == platform::avkit::AVSampleBufferDisplayLayer::Record::Kind::enqueue && r.accepted;
        }
        return n;
    };
    // Alice's live video of `source` at bob: subscribed and not muted.
    auto trackOf = [&](Track::Source source) -> std::shared_ptr<Track> {
        auto remote = remoteNamed(*bob, "alice");
        auto publication = remote ? remote->getTrackPublication(source) : nullptr;
        return publication && !publication->muted() ? publication->track() : nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return trackOf(Track::Source::camera) && provider->currentPipTrack() == trackOf(Track::Source::camera); }, kWait));
    ScriptedHost::resignActive();

    alice->publishScreen(true);
    ASSERT_TRUE(waitUntil([&] { return trackOf(Track::Source::screenShareVideo) != nullptr; }, kWait));
    bob->attachVideo("alice", 1);
    expectLastWordsTrue({alice.get(), bob.get()}, "share on: ");
    EXPECT_EQ(provider->currentPipTrack(), trackOf(Track::Source::camera)) << "the share took picture-in-picture over the pin";

    alice->publishScreen(false);
    ASSERT_TRUE(waitUntil([&] { return trackOf(Track::Source::screenShareVideo) == nullptr; }, kWait));
    expectLastWordsTrue({alice.get(), bob.get()}, "share off: ");
    EXPECT_TRUE(waitUntil([&] { return provider->currentPipTrack() == trackOf(Track::Source::camera); }, kWait));
    const size_t before = samples();
    EXPECT_TRUE(waitUntil([&] { return samples() >= before + 2 * PiPViewRenderer::max_preheated_frames + 10; }, kWait))
        << samples() - before << " frames in picture-in-picture since the share stopped";
    EXPECT_EQ(provider->pipView()->getState(), PiPViewRenderer::RenderingState::rendering);

    // The camera that picture-in-picture shows ends while her share is on: it moves to the share.
    alice->publishScreen(true);
    ASSERT_TRUE(waitUntil([&] { return trackOf(Track::Source::screenShareVideo) != nullptr; }, kWait));
    alice->publishVideo(false);
    expectLastWordsTrue({alice.get(), bob.get()}, "camera off: ");
    EXPECT_TRUE(waitUntil([&] {
        auto share = trackOf(Track::Source::screenShareVideo);
        return share && provider->currentPipTrack() == share;
    }, kWait)) << "picture-in-picture did not move to her live share";
    const size_t moved = samples();
    EXPECT_TRUE(waitUntil([&] { return samples() >= moved + 2 * PiPViewRenderer::max_preheated_frames + 10; }, kWait))
        << samples() - moved << " frames in picture-in-picture since her camera went off";
}

// --- A new session at once, and a participant that left before it connected --------------------------

struct NewSessionCase {
    const char* name;
    bool disconnectFirst;  // else initSession() replaces the session
};

class DepartedBeforeNewSessionE2ETest : public HostLastWordE2ETest,
                                        public ::testing::WithParamInterface<NewSessionCase> {};

INSTANTIATE_TEST_SUITE_P(Routes, DepartedBeforeNewSessionE2ETest,
                         ::testing::Values(NewSessionCase{"Disconnect", true}, NewSessionCase{"InitSession", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bob begins a new session at once; alice leaves before it connects: once it has, bob's last word
// on alice is that she is not there, and alice's on bob (after she is back) that he is.
TEST_P(DepartedBeforeNewSessionE2ETest, TheNewSessionSaysSheIsGone) {
    join(*alice);
    join(*bob);
    alice->publishAudio(true);
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "true"}, kWait)) << callsText(*bob);
    if (GetParam().disconnectFirst) bob->disconnect();
    ASSERT_TRUE(bob->initSession(server->url()));
    alice->disconnect();
    ASSERT_TRUE(waitUntil([&] { return !serverLists("alice"); }, kWait));
    const size_t connects = bob->recorder()->matching("didSessionConnected").size();
    ASSERT_TRUE(bob->connect(tokenOf(*bob)));
    ASSERT_TRUE(bob->recorder()->waitFor("didSessionConnected", {}, kWait, connects + 1)) << callsText(*bob);
    expectLastWordsTrue({bob.get(), alice.get()}, "alice gone: ");
    EXPECT_NE(availabilityWord(*bob, "alice"), "true") << callsText(*bob);
    join(*alice);
    expectLastWordsTrue({bob.get(), alice.get()}, "alice back: ");
}

// --- Participants already in the call ----------------------------------------------------------------

struct PresentCase {
    const char* name;
    bool microphone;
    bool share;
};

class AlreadyPresentE2ETest : public HostLastWordE2ETest, public ::testing::WithParamInterface<PresentCase> {};

INSTANTIATE_TEST_SUITE_P(Publishing, AlreadyPresentE2ETest,
                         ::testing::Values(PresentCase{"Nothing", false, false},
                                           PresentCase{"OnlyAMicrophone", true, false},
                                           PresentCase{"OnlyAScreenShare", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice is in the call publishing no camera; bob, a fresh provider, joins second: his host is told
// she is available, and the rest of his word on her is true.
TEST_P(AlreadyPresentE2ETest, ASecondHostIsToldOfHer) {
    join(*alice);
    if (GetParam().microphone) alice->publishAudio(true);
    if (GetParam().share) alice->publishScreen(true);
    ASSERT_TRUE(waitUntil([&] {
        auto local = providerOf(*alice)->room()->localParticipant();
        return (local->getTrackPublication(Track::Source::microphone) != nullptr) == GetParam().microphone &&
               (local->getTrackPublication(Track::Source::screenShareVideo) != nullptr) == GetParam().share;
    }, kWait));
    join(*bob);
    expectLastWordsTrue({alice.get(), bob.get()});
    EXPECT_EQ(availabilityWord(*bob, "alice"), "true") << callsText(*bob);
}

// --- Quick background and foreground flips ------------------------------------------------------------

struct FlipCase {
    const char* name;
    std::vector<bool> switches;  // camera switches made in the middle of the flips
    int flipsBetweenSwitches;
};

void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class BackgroundFlipsE2ETest : public HostLastWordE2ETest, public ::testing::WithParamInterface<FlipCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundFlipsE2ETest,
                         ::testing::Values(FlipCase{"CameraOn", {}, 0},
                                           FlipCase{"SwitchedOffBetween", {false}, 0},
                                           FlipCase{"SwitchedOffAndOnBetween", {false, true}, 0},
                                           FlipCase{"SwitchedBackAndForthEndingOff", {false, true, false, true, false, true, false}, 1},
                                           FlipCase{"SwitchedBackAndForthEndingOn", {true, false, true, false, true, false, true}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice's app flips to the background and back quickly, again and again (switches of her camera in
// the middle, in some cases, as the flips are being handled): once in the foreground her camera is
// as she last switched it at her room, the server and bob, and bob heard so.
TEST_P(BackgroundFlipsE2ETest, TheCameraEndsAsLastSwitched) {
    const auto& switches = GetParam().switches;
    const bool cameraOnAfter = switches.empty() || switches.back();
    join(*alice);
    join(*bob);
    alice->publishVideo(true);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << callsText(*bob);
    expectLastWordsTrue({alice.get(), bob.get()}, "before: ");
    // Alice's room logs each return to the foreground once its camera's resume has finished (her
    // camera's changes run in order, so the last one's end is the end of all of them before it). A
    // return with nothing to resume is logged at once, while a switch's mute or unmute may still be
    // on its way: the provider says when those have finished.
    pelorix::testing::LogCapture logs;
    size_t foregrounds = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        flipBackground(2);
        for (size_t i = 0; i < switches.size(); ++i) {
            if (i > 0) flipBackground(GetParam().flipsBetweenSwitches);
            alice->publishVideo(switches[i]);
        }
        flipBackground(3);
        foregrounds += 5 + (switches.empty() ? 0 : (switches.size() - 1) * GetParam().flipsBetweenSwitches);
        ASSERT_TRUE(waitUntil([&] { return logs.count("resumed all video tracks") >= foregrounds; }, kWait))
            << logs.count("resumed all video tracks") << " of " << foregrounds << " returns handled";
        ASSERT_TRUE(waitUntil([&] {
            auto camera = providerOf(*alice)->room()->localParticipant()->getTrackPublication(Track::Source::camera);
            return camera && camera->muted() != cameraOnAfter && !providerOf(*alice)->cameraSwitchUnderWay();
        }, kWait)) << "her camera is not as she last switched it";
        expectLastWordsTrue({alice.get(), bob.get()});
        // Nothing under way changes it afterwards.
        EXPECT_FALSE(waitUntil([&] {
            auto camera = providerOf(*alice)->room()->localParticipant()->getTrackPublication(Track::Source::camera);
            return !camera || camera->muted() == cameraOnAfter;
        }, 1.0));
    }
}

// --- A connect after the session ended ----------------------------------------------------------------

struct EndedCase {
    const char* name;
    bool byTheServer;  // else the host's disconnect()
};

class ConnectAfterEndE2ETest : public HostLastWordE2ETest, public ::testing::WithParamInterface<EndedCase> {
protected:
    // A session the server ended is dropped from its listing soon.
    pelorix::devserver::DevServerSettings serverSettings() const override {
        auto settings = HostLastWordE2ETest::serverSettings();
        settings.departureTimeout = 1;
        return settings;
    }
};

INSTANTIATE_TEST_SUITE_P(Ends, ConnectAfterEndE2ETest,
                         ::testing::Values(EndedCase{"Disconnect", false}, EndedCase{"ByTheServer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session ended and the host connects again without initSession(): the session connects again
// on the same server, and the others hear of her.
TEST_P(ConnectAfterEndE2ETest, TheSessionConnectsAgain) {
    join(*alice);
    join(*bob);
    if (GetParam().byTheServer) {
        auto session = openSessionOf("alice");
        ASSERT_NE(session, nullptr);
        session->sendLeave(false);
        session->close();
        ASSERT_TRUE(alice->recorder()->waitFor("didSessionDisconnected", {}, kWait)) << callsText(*alice);
        ASSERT_TRUE(waitUntil([&] { return providerOf(*alice)->room() == nullptr; }, kWait));
    } else {
        alice->disconnect();
    }
    ASSERT_TRUE(waitUntil([&] { return !serverLists("alice"); }, kWait));
    const size_t connects = alice->recorder()->matching("didSessionConnected").size();
    EXPECT_TRUE(alice->connect(tokenOf(*alice)));
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, connects + 1)) << callsText(*alice);
    alice->publishVideo(true);
    expectLastWordsTrue({alice.get(), bob.get()});
    EXPECT_TRUE(serverLists("alice"));
}

// --- Random host flows ----------------------------------------------------------------------------------

class HostFlowsE2ETest : public HostLastWordE2ETest {
protected:
    // One seed: two or three fresh hosts in a room of their own run random steps, then every host
    // is connected and the words are judged.
    void runSeed(uint32_t seed) {
        std::mt19937 random(seed);
        roomName = "flows-" + std::to_string(seed);
        server->refuseUpgrades({});
        alice = std::make_unique<ScriptedHost>("alice", kPelorixProviderRuntimeName);
        bob = std::make_unique<ScriptedHost>("bob", kPelorixProviderRuntimeName);
        const bool three = random() % 2 == 0;
        if (three) carol = std::make_unique<ScriptedHost>("carol", kPelorixProviderRuntimeName);
        std::vector<ScriptedHost*> hosts{alice.get(), bob.get()};
        if (carol) hosts.push_back(carol.get());
        std::ostringstream steps;
        steps << "seed " << seed << " (" << hosts.size() << " hosts):";
        for (auto* host : hosts) join(*host);
        if (::testing::Test::HasFatalFailure()) return;

        const int count = 8 + static_cast<int>(random() % 8);
        for (int i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) {
            auto& host = *hosts[random() % hosts.size()];
            const int kind = static_cast<int>(random() % 10);
            const bool on = random() % 3 != 0;
            steps << " " << host.name() << ":";
            switch (kind) {
                case 0: case 1:
                    steps << "mic" << on;
                    host.publishAudio(on);
                    break;
                case 2: case 3:
                    steps << "camera" << on;
                    host.publishVideo(on);
                    break;
                case 4:
                    steps << "share" << on;
                    host.publishScreen(on);
                    break;
                case 5: {
                    const int flips = 1 + static_cast<int>(random() % 4);
                    steps << "background" << flips;
                    flipBackground(flips);
                    break;
                }
                case 6:
                    steps << "rejoin";
                    host.disconnect();
                    join(host);
                    break;
                case 7:
                    // A new session at once, connected later by the end of the flow.
                    steps << "newsession";
                    host.initSession(server->url());
                    host.connect(tokenOf(host));
                    break;
                case 8:
                    if (!connected(host) || !openSessionOf(host.name())) break;
                    steps << "fullreconnect";
                    forceFullReconnect(host);
                    break;
                default: {
                    auto& other = *hosts[random() % hosts.size()];
                    if (&other == &host) break;
                    steps << "pin-" << other.name();
                    host.pin(other.name());
                    break;
                }
            }
            // Sometimes the next step waits a little for this one's effects.
            if (random() % 3 == 0) platform::dispatch::DispatchQueue::main()->sync([] {});
        }
        // Everyone ends in a connected session.
        for (auto* host : hosts) {
            if (!waitUntil([&] { return connected(*host) && serverLists(host->name()); }, kWait)) {
                const size_t connects = host->recorder()->matching("didSessionConnected").size();
                host->disconnect();
                join(*host);
                ASSERT_TRUE(waitUntil([&] { return connected(*host); }, kWait)) << steps.str();
                (void)connects;
            }
        }
        expectLastWordsTrue(hosts, steps.str() + "\n");
        for (auto* host : hosts) host->disconnect();
        carol.reset();
        alice.reset();
        bob.reset();
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
    }
};

TEST_F(HostFlowsE2ETest, RandomFlowsEndWithEveryLastWordTrue) {
    const int seeds = envNumber("PELORIX_HOSTFLOW_SEEDS", 4);
    const int first = envNumber("PELORIX_HOSTFLOW_FIRST_SEED", 1);
    int failedSeeds = 0;
    for (int seed = first; seed < first + seeds; ++seed) {
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        runSeed(static_cast<uint32_t>(seed));
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before) {
            ++failedSeeds;
            std::cout << "seed " << seed << " failed\n";
        }
        ScriptedHost::becomeActive();
        if (::testing::Test::HasFatalFailure()) break;
    }
    std::cout << seeds << " seeds from " << first << ": " << failedSeeds << " failed\n";
}

}  // namespace
}  // namespace olvex::callmodule
