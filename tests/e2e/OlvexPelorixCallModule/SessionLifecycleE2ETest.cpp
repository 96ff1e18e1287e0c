// Hosts that drive their sessions carelessly (a second connect, a new session without hanging up,
// bad URLs and tokens) and sessions that end, rejoin or begin anew around the others: what each
// host hears last about the others, what the server lists and whether pictures keep coming.
//
// The server forgets a participant whose socket ends without a leave only after ten minutes here
// (LightTwoHostsTest), so a session that is not left properly stays in the room for the whole test.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Track.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/EngineTestSupport.h"
#include "support/HostProviders.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/TwoHostsTest.h"

namespace olvex::callmodule {
namespace {

using olvex::core::RecordingCallModuleDelegate;
using olvex::core::ScriptedHost;
using pelorix::testing::providerOf;
using pelorix::testing::remoteNamed;
using pelorix::testing::LogCapture;
using pelorix::testing::waitUntil;
using Call = RecordingCallModuleDelegate::Call;
using Level = platform::logging::Level;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "lifecycle";

// The last word `host` heard on whether `identity`'s video is on: a new remote video says so by its
// published flag, a redraw by its video flag. "" when none.
std::string lastVideoWord(const ScriptedHost& host, const std::string& identity) {
    std::string word;
    for (const auto& call : host.recorder()->calls()) {
        if (call.args.empty() || call.args[0] != identity) continue;
        if (call.name == "didRemoteVideoAvailable") word = call.args[2];
        if (call.name == "drawParticipant") word = call.args[2];
    }
    return word;
}

class SessionLifecycleE2ETest : public ::pelorix::testing::LightTwoHostsTest {
protected:
    SessionLifecycleE2ETest() { roomName = kRoom; }
};

// --- Connect twice, a new session without disconnect(), a replaced session ------------------------

// The host asks for the connect twice, the second time while the first is under way and once more
// when connected: the session connects once, stays connected and publishes, and the log says why
// the later connects started nothing.
TEST_F(SessionLifecycleE2ETest, ASecondConnectOfASessionStartsNothingAndTheSessionConnects) {
    LogCapture warnings(Level::warning);
    ASSERT_TRUE(alice->initSession(server->url()));
    alice->initPublisher("LOW");
    ASSERT_TRUE(alice->connect(tokenOf(*alice)));
    ASSERT_TRUE(alice->connect(tokenOf(*alice)));
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait)) << callsText(*alice);
    ASSERT_TRUE(alice->connect(tokenOf(*alice)));
    EXPECT_EQ(warnings.count("already connecting or connected"), 2u);
    EXPECT_EQ(warnings.count("Failed to connect"), 0u);

    alice->publishVideo(true);
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait)) << callsText(*alice);
    EXPECT_TRUE(waitUntil([&] { return serverLists("alice"); }, kWait));
    EXPECT_TRUE(providerOf(*alice)->room()->connectionState().isConnected());
    EXPECT_TRUE(alice->recorder()->matching("didSessionDisconnected").empty()) << callsText(*alice);
    EXPECT_EQ(alice->recorder()->matching("didSessionConnected").size(), 1u) << callsText(*alice);
}

// A new session begun while the camera runs in the old one: the old camera stops, and the new
// session's switch-on starts and publishes a camera of its own.
TEST_F(SessionLifecycleE2ETest, ANewSessionBegunWithoutDisconnectPublishesItsOwnCamera) {
    join(*alice);
    alice->publishVideo(true);
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait)) << callsText(*alice);
    auto provider = providerOf(*alice);
    auto oldCapturer = provider->localCapturer();
    ASSERT_NE(oldCapturer, nullptr);
    ASSERT_TRUE(waitUntil([&] { return oldCapturer->frameReader() != nullptr; }, kWait));

    join(*alice);
    EXPECT_TRUE(waitUntil([&] { return oldCapturer->frameReader() == nullptr; }, kWait)) << "the old camera still runs";
    alice->publishVideo(true);
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait, 2)) << callsText(*alice);
    auto capturer = provider->localCapturer();
    ASSERT_NE(capturer, nullptr);
    EXPECT_NE(capturer, oldCapturer);
    auto local = provider->room()->localParticipant();
    ASSERT_NE(local, nullptr);
    auto camera = local->getTrackPublication(pelorix::sdk::Track::Source::camera);
    ASSERT_NE(camera, nullptr);
    EXPECT_FALSE(camera->muted());
    // The server files the camera for the new session.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& info : server->rooms().participants(kRoom)) {
                if (info.identity() != "alice" || info.sid() != local->sid()) continue;
                for (const auto& track : info.tracks()) {
                    if (track.source() == pelorix::CAMERA) return true;
                }
            }
            return false;
        },
        kWait));
}

struct ReplacedCase {
    const char* name;
    bool connected;  // else replaced while its connect is under way
};

class SessionReplacedE2ETest : public SessionLifecycleE2ETest, public ::testing::WithParamInterface<ReplacedCase> {};

INSTANTIATE_TEST_SUITE_P(Replacements, SessionReplacedE2ETest,
                         ::testing::Values(ReplacedCase{"Connected", true}, ReplacedCase{"Connecting", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session replaced by initSession() leaves the room as a released one does: the server and the
// other host let it go at once, not after the server's departure time-out.
TEST_P(SessionReplacedE2ETest, AReplacedSessionLeavesTheRoom) {
    join(*bob);
    if (GetParam().connected) {
        join(*alice);
        ASSERT_TRUE(waitUntil([&] { return remoteNamed(*bob, "alice") != nullptr; }, kWait));
    } else {
        ASSERT_TRUE(alice->initSession(server->url()));
        ASSERT_TRUE(alice->connect(tokenOf(*alice)));
        // The server has taken the join in: the room has something to leave.
        ASSERT_TRUE(waitUntil([&] { return openSessionOf("alice") != nullptr; }, kWait));
    }
    std::weak_ptr<pelorix::sdk::Room> replaced = providerOf(*alice)->room();
    const size_t connected = alice->recorder()->matching("didSessionConnected").size();

    ASSERT_TRUE(alice->initSession(server->url()));
    EXPECT_TRUE(waitUntil([&] { return replaced.expired(); }, kWait)) << "the replaced room was never let go";
    EXPECT_TRUE(waitUntil([&] { return openSessionOf("alice") == nullptr && !serverLists("alice"); }, kWait))
        << "the replaced session stays at the server";
    EXPECT_TRUE(waitUntil([&] { return remoteNamed(*bob, "alice") == nullptr; }, kWait)) << callsText(*bob);
    if (GetParam().connected) {
        EXPECT_TRUE(waitUntil([&] { return lastAvailability(*bob, "alice") == "false"; }, kWait)) << callsText(*bob);
    }
    // The host is told nothing of the old session's end.
    EXPECT_TRUE(alice->recorder()->matching("didSessionDisconnected").empty()) << callsText(*alice);
    EXPECT_EQ(alice->recorder()->matching("didSessionConnected").size(), connected);
}

// --- Failures the host interface has no callback for --------------------------------------------

struct FailedConnect {
    const char* name;
    bool garbageUrl;
    bool unreachable;
    const char* token;  // nullptr: a good token
};

// A connect that cannot succeed is logged at warning with its reason; an unknown camera resolution
// name is warned about; with no session a microphone switch-on is not reported as published.
TEST_F(SessionLifecycleE2ETest, FailuresTheHostHearsNothingOfAreWarnedAbout) {
    const std::vector<FailedConnect> cases = {
        {"garbage URL", true, false, nullptr},
        {"unreachable URL", false, true, nullptr},
        {"empty token", false, false, ""},
        {"malformed token", false, false, "not-a-token"},
    };
    // Everything is kept, so a connect that does not end can be followed; the checks read warnings.
    LogCapture logs(Level::debug);
    const auto warningRecords = [&] {
        auto records = logs.records();
        std::erase_if(records, [](const pelorix::testing::CapturedRecord& r) { return r.level < Level::warning; });
        return records;
    };
    const auto warned = [&](const std::string& text) {
        const auto records = warningRecords();
        return std::any_of(records.begin(), records.end(),
                           [&](const pelorix::testing::CapturedRecord& r) { return r.message.find(text) != std::string::npos; });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const std::string url = c.garbageUrl ? "::not a url::" : c.unreachable ? "ws://127.0.0.1:9" : server->url();
        const size_t ended = alice->recorder()->matching("didSessionDisconnected").size();
        ASSERT_TRUE(alice->initSession(url));
        const std::string token = c.token ? c.token : tokenOf(*alice);
        ASSERT_TRUE(alice->connect(token));
        ASSERT_TRUE(waitUntil([&] { return warned("Failed to connect to Room at " + url + ": "); }, kWait))
            << ::testing::PrintToString(logs.messages());
        for (const auto& record : warningRecords()) {
            if (record.message.find("Failed to connect") == std::string::npos) continue;
            EXPECT_EQ(record.level, Level::warning);
            std::cout << c.name << ": " << record.message << std::endl;
            // A reason follows the prefix.
            EXPECT_GT(record.message.size(), record.message.find(url + ": ") + url.size() + 3) << record.message;
        }
        // The access token is a secret: no log line shows it.
        for (const auto& record : logs.records()) {
            if (!token.empty()) {
                EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
            }
        }
        EXPECT_TRUE(alice->recorder()->matching("didSessionConnected").empty()) << callsText(*alice);
        // The session has ended for the host, or may be connected again.
        alice->disconnect();
        ASSERT_TRUE(alice->recorder()->waitFor("didSessionDisconnected", {}, kWait, ended + 1));
    }

    logs.clear();
    alice->initPublisher("ULTRA");
    EXPECT_TRUE(warned("Unknown camera resolution \"ULTRA\""));
    EXPECT_EQ(providerOf(*alice)->cameraResolution(), olvex::core::MobileCameraResolution::HIGH);
    logs.clear();
    alice->initPublisher("LOW");
    EXPECT_FALSE(warned("camera resolution"));

    // No session: the microphone is not published, and the host is not told it is.
    alice->disconnect();
    const size_t before = alice->recorder()->count();
    alice->publishAudio(true);
    alice->publishAudio(false);
    const auto calls = alice->recorder()->calls();
    for (size_t i = before; i < calls.size(); ++i) EXPECT_NE(calls[i].text(), "emitAudioPublishedChanged(true)");
}

// --- What the other host hears after a full reconnect or a new session ---------------------------

// Alice switches her camera off, then her room rejoins in full: her publication comes back muted,
// and bob's host last hears that her video is off.
TEST_F(SessionLifecycleE2ETest, ACameraSwitchedOffBeforeAFullReconnectIsOffForTheOtherHost) {
    join(*alice);
    join(*bob);
    publishBoth(*alice);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << callsText(*bob);
    alice->publishVideo(false);
    ASSERT_TRUE(bob->recorder()->waitFor("drawParticipant", {"alice", "true", "false"}, kWait)) << callsText(*bob);
    const std::string oldSid = providerOf(*alice)->room()->localParticipant()->sid();

    forceFullReconnect(*alice);
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, 2)) << callsText(*alice);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait, 2)) << callsText(*bob);
    // Bob's room holds her new session's camera, muted.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto participant = remoteNamed(*bob, "alice");
            if (!participant || participant->sid() == oldSid) return false;
            auto camera = participant->getTrackPublication(pelorix::sdk::Track::Source::camera);
            return camera && camera->track() && camera->muted();
        },
        kWait))
        << "bob's room never held alice's muted camera";
    EXPECT_TRUE(waitUntil([&] { return lastVideoWord(*bob, "alice") == "false"; }, kWait)) << callsText(*bob);
    auto bobRoom = providerOf(*bob)->room();
    auto events = std::make_shared<pelorix::testing::RecordingRoomDelegate>();
    bobRoom->add(events);
    ASSERT_TRUE(events->flush(*bobRoom));
    EXPECT_EQ(lastVideoWord(*bob, "alice"), "false") << callsText(*bob);
    EXPECT_EQ(lastAvailability(*bob, "alice"), "true") << callsText(*bob);
}

struct PiPCase {
    const char* name;
    bool bobReconnects;  // else alice, whom bob shows in picture-in-picture
};

class PiPAfterReconnectE2ETest : public SessionLifecycleE2ETest, public ::testing::WithParamInterface<PiPCase> {};

INSTANTIATE_TEST_SUITE_P(Reconnects, PiPAfterReconnectE2ETest,
                         ::testing::Values(PiPCase{"OfTheShownParticipant", false}, PiPCase{"OfTheViewer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bob is in the background with alice in picture-in-picture; one of the two rooms rejoins in full.
// Picture-in-picture moves to alice's new track and keeps rendering it.
TEST_P(PiPAfterReconnectE2ETest, PictureInPictureKeepsRenderingTheNewTrack) {
    join(*alice);
    join(*bob);
    publishBoth(*alice);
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
    ScriptedHost::resignActive();
    ASSERT_TRUE(waitUntil([&] { return provider->pipView()->getState() == PiPViewRenderer::RenderingState::rendering; },
                          kWait));
    const size_t before = samples();
    ASSERT_TRUE(waitUntil([&] { return samples() >= before + 10; }, kWait)) << "picture-in-picture shows no frames";
    // The old track is told apart by its object: a track resubscribed in full keeps its sid.
    std::weak_ptr<pelorix::sdk::Track> oldTrack = provider->currentPipTrack();
    ASSERT_NE(oldTrack.lock(), nullptr);

    const auto& reconnecting = GetParam().bobReconnects ? *bob : *alice;
    forceFullReconnect(reconnecting);
    ASSERT_TRUE(reconnecting.recorder()->waitFor("didSessionConnected", {}, kWait, 2)) << callsText(reconnecting);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait, 2)) << callsText(*bob);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto track = provider->currentPipTrack();
            return track && track != oldTrack.lock() && provider->currentPipTrackPiD() == "alice";
        },
        kWait))
        << "picture-in-picture never moved to alice's new track";
    // Well past the frames of a preheat.
    const size_t switched = samples();
    EXPECT_TRUE(waitUntil([&] { return samples() >= switched + 2 * PiPViewRenderer::max_preheated_frames + 10; }, kWait))
        << samples() - switched << " frames since the switch";
    EXPECT_EQ(provider->pipView()->getState(), PiPViewRenderer::RenderingState::rendering);
}

struct NewSessionCase {
    const char* name;
    bool afterTheOldRoomsEnd;  // else at once
};

class NewSessionAfterDisconnectE2ETest : public SessionLifecycleE2ETest,
                                         public ::testing::WithParamInterface<NewSessionCase> {};

INSTANTIATE_TEST_SUITE_P(Timings, NewSessionAfterDisconnectE2ETest,
                         ::testing::Values(NewSessionCase{"AfterTheOldRoomsEnd", true}, NewSessionCase{"AtOnce", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice hangs up and begins a new session; bob stays in the call with his camera on. Whatever her
// old room told her host of bob on its way out, her host's last word is that bob is in the call,
// and bob's that she is.
TEST_P(NewSessionAfterDisconnectE2ETest, TheOthersAreAvailableInTheNewSession) {
    join(*alice);
    join(*bob);
    publishBoth(*bob);
    ASSERT_TRUE(alice->recorder()->waitFor("didRemoteVideoAvailable", {"bob"}, kWait)) << callsText(*alice);
    const size_t videos = alice->recorder()->matching("didRemoteVideoAvailable", {"bob"}).size();

    alice->disconnect();
    if (GetParam().afterTheOldRoomsEnd) {
        ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "false"}, kWait)) << callsText(*alice);
    }
    join(*alice);
    ASSERT_TRUE(alice->recorder()->waitFor("didRemoteVideoAvailable", {"bob"}, kWait, videos + 1)) << callsText(*alice);
    auto room = providerOf(*alice)->room();
    auto events = std::make_shared<pelorix::testing::RecordingRoomDelegate>();
    room->add(events);
    ASSERT_TRUE(events->flush(*room));
    EXPECT_NE(remoteNamed(*alice, "bob"), nullptr);
    EXPECT_EQ(lastAvailability(*alice, "bob"), "true") << callsText(*alice);
    EXPECT_TRUE(waitUntil([&] { return lastAvailability(*bob, "alice") == "true"; }, kWait)) << callsText(*bob);
}

}  // namespace
}  // namespace olvex::callmodule
