// Two host applications, each with its own provider and room, run a whole call through the
// development server. Each host's callbacks are recorded in order with their thread; the test
// checks them against the mapping from room events to host callbacks, and judges what the views
// show by measures that survive encoding (share of the figure's orange, contrast of the background).
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPController.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/media/PixelFormat.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "Pelorix/Views/VideoView.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIView.h"
#include "support/EngineTestSupport.h"
#include "support/HostProviders.h"
#include "support/SenderSupport.h"
#include "demo/FrameCounter.h"
#include "support/RecordingRoomDelegate.h"
#include "support/TwoHostsTest.h"

namespace olvex::callmodule {
namespace {

using olvex::core::RecordingCallModuleDelegate;
using olvex::core::ScriptedHost;
using pelorix::testing::providerOf;
using pelorix::testing::remoteNamed;
using pelorix::testing::waitUntil;
using Call = RecordingCallModuleDelegate::Call;
constexpr double kWait = 20.0;
// For frames of a simulcast layer: the sender turns a layer on only once its bandwidth estimate has
// room for it, which on a loaded machine can take tens of seconds.
constexpr double kLayerWait = 60.0;
constexpr const char* kRoom = "call";

// The whole call publishes video without simulcast: its screen share goes out beside the camera,
// and the development server cannot receive two simulcast tracks on one publisher connection (it
// tells layers apart by their rids, which every simulcast track shares). The camera alone is
// published with the default options (simulcast) by HostCallSimulcastE2ETest.
SessionOptions loopbackSession(bool simulcast) {
    pelorix::sdk::VideoPublishOptions video(std::nullopt, std::nullopt, std::nullopt, simulcast);
    pelorix::sdk::RoomOptions room(pelorix::sdk::CameraCaptureOptions(), pelorix::sdk::ScreenShareCaptureOptions(),
                                   pelorix::sdk::AudioCaptureOptions(), video);
    return SessionOptions{pelorix::testing::loopbackConnectOptions(), room};
}

// What one view shows: the share of the synthetic figure's orange, and the luma contrast elsewhere.
struct ViewMeasure {
    double orange = 0;
    double meanLuma = 0;
    double backgroundDeviation = 0;
};

ViewMeasure measure(const platform::uikit::UIImage& image) {
    const int width = static_cast<int>(image.size().width), height = static_cast<int>(image.size().height);
    double orange = 0, luma = 0, bgSum = 0, bgSquares = 0, bgCount = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = image.pixel(x, y);
            const double r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            const double l = 0.299 * r + 0.587 * g + 0.114 * b;
            luma += l;
            if (r > 170 && g > 70 && g < 190 && b < 110) {
                ++orange;
            } else {
                bgSum += l, bgSquares += l * l, ++bgCount;
            }
        }
    }
    const double n = std::max(1.0, double(width) * height);
    ViewMeasure m{orange / n, luma / n, 0};
    if (bgCount > 0) {
        const double mean = bgSum / bgCount;
        m.backgroundDeviation = std::sqrt(std::max(0.0, bgSquares / bgCount - mean * mean));
    }
    return m;
}

std::shared_ptr<platform::uikit::UIImage> snapshot(const std::shared_ptr<platform::uikit::UIView>& view) {
    return platform::dispatch::DispatchQueue::main()->sync([&] { return view->snapshotImage(); });
}

// True when the calls named in `expected` ("name(args...)" prefixes) occur in this order.
bool inOrder(const std::vector<Call>& calls, const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const auto& call : calls) {
        if (next < expected.size() && call.text().rfind(expected[next], 0) == 0) ++next;
    }
    return next == expected.size();
}

std::string textOf(const std::vector<Call>& calls) {
    std::string out;
    for (const auto& call : calls) out += call.text() + (call.onMain ? " [main]\n" : "\n");
    return out;
}

class HostCallE2ETest : public ::pelorix::testing::TwoHostsTest {
protected:
    explicit HostCallE2ETest(bool simulcast = false) : simulcast_(simulcast) {}
    SessionOptions sessionOptions() const override { return loopbackSession(simulcast_); }
    void SetUp() override {
        TwoHostsTest::SetUp();
        outputDir = std::filesystem::temp_directory_path() / "pelorix-host-call";
        std::filesystem::create_directories(outputDir);
    }
    void TearDown() override {
        ScriptedHost::becomeActive();
        TwoHostsTest::TearDown();
    }

    void join(ScriptedHost& host, const std::string& cameraResolution = "LOW") {
        ASSERT_TRUE(host.initSession(server->url()));
        host.initPublisher(cameraResolution);
        ASSERT_TRUE(host.connect(server->tokens().issue(host.name(), host.name(), kRoom)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, kWait)) << textOf(host.recorder()->calls());
    }
    void publish(ScriptedHost& host) {
        const size_t before = host.recorder()->count();
        host.publishAudio(true);
        // Reported before the call returns, on the host's thread (callbacks about others may come
        // in between on the main queue).
        auto calls = host.recorder()->calls();
        auto reported = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                                     [](const auto& call) { return call.text() == "emitAudioPublishedChanged(true)"; });
        ASSERT_NE(reported, calls.end()) << textOf(calls);
        EXPECT_FALSE(reported->onMain);
        host.publishVideo(true);
        ASSERT_TRUE(host.recorder()->waitFor("didPublisherAudioAvailable", {host.name()}, kWait));
        ASSERT_TRUE(host.recorder()->waitFor("didPublisherVideoAvailable", {host.name()}, kWait));
        // A local publication's stream is active: both are reported as published.
        const auto audio = host.recorder()->matching("didPublisherAudioAvailable", {host.name()}).front();
        const auto video = host.recorder()->matching("didPublisherVideoAvailable", {host.name()}).front();
        EXPECT_EQ(audio.args[1].rfind("LocalAudioTrack-", 0), 0u);
        EXPECT_EQ(audio.args[2], "true");
        EXPECT_EQ(video.args[1].rfind("LocalVideoTrack-", 0), 0u);
        EXPECT_EQ(video.args[2], "true");
    }
    std::shared_ptr<platform::uikit::UIView> showRemote(ScriptedHost& host, const std::string& other) {
        EXPECT_TRUE(host.recorder()->waitFor("didRemoteVideoAvailable", {other}, kWait)) << textOf(host.recorder()->calls());
        const auto available = host.recorder()->matching("didRemoteVideoAvailable", {other});
        if (!available.empty()) {
            EXPECT_EQ(available.front().args[1].rfind("RemoteVideoTrack-", 0), 0u);
        }
        auto view = host.attachVideo(other, 0);
        auto videoView = std::dynamic_pointer_cast<pelorix::sdk::VideoView>(view);
        EXPECT_NE(videoView, nullptr);
        if (videoView) {
            EXPECT_NE(videoView->track(), nullptr);
        }
        return view;
    }

    const bool simulcast_;
    std::filesystem::path outputDir;
};

TEST_F(HostCallE2ETest, TwoHostsRunAWholeCallThroughTheirProviders) {
    // --- Connect: the waiting indicator, then connected; bob's arrival reaches alice. ---
    join(*alice);
    join(*bob);
    ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "true"}, kWait));
    for (auto* host : {alice.get(), bob.get()}) {
        EXPECT_TRUE(inOrder(host->recorder()->calls(), {"setVideoAreaWaitingIndicator(true)", "didSessionConnected()"}))
            << textOf(host->recorder()->calls());
    }
    // Participants already present raise no join: bob's connect reports alice available, once.
    EXPECT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "true"}, kWait));
    EXPECT_EQ(bob->recorder()->matching("didParticipantAvailable", {"alice"}).size(), 1u)
        << textOf(bob->recorder()->calls());

    // --- Publish audio and video; each sees the other's video and renders its camera. ---
    publish(*alice);
    publish(*bob);
    auto bobSeesAlice = showRemote(*bob, "alice");
    auto aliceSeesBob = showRemote(*alice, "bob");
    for (auto* host : {alice.get(), bob.get()}) {
        EXPECT_TRUE(inOrder(host->recorder()->calls(),
                            {"setVideoAreaWaitingIndicator(false)", "didRemoteVideoAvailable("}))
            << textOf(host->recorder()->calls());
    }
    auto aliceCamera = bob->recorder()->matching("didRemoteVideoAvailable", {"alice"}).front().args[1];
    ASSERT_TRUE(waitUntil([&] { return measure(*snapshot(bobSeesAlice)).orange > 0.01; }, kWait));
    ASSERT_TRUE(waitUntil([&] { return measure(*snapshot(aliceSeesBob)).orange > 0.01; }, kWait));
    const auto plain = measure(*snapshot(bobSeesAlice));
    EXPECT_GT(plain.meanLuma, 30) << "blank view";
    EXPECT_TRUE(ScriptedHost::writeSnapshot(bobSeesAlice, (outputDir / "bob-sees-alice.png").string()));

    // The newest remote video is each host's picture-in-picture track.
    EXPECT_EQ(providerOf(*bob)->currentPipTrackPiD(), "alice");
    EXPECT_EQ(providerOf(*bob)->currentPipTrack()->id(), aliceCamera);

    // --- Mute and unmute, seen by the other host. ---
    alice->publishAudio(false);
    EXPECT_EQ(alice->recorder()->calls().back().text(), "emitAudioPublishedChanged(false)");
    ASSERT_TRUE(bob->recorder()->waitFor("didMute", {"alice"}, kWait));
    ASSERT_TRUE(bob->recorder()->waitUntil(
        [](const std::vector<Call>& calls) {
            for (const auto& c : calls) {
                if (c.name == "didMute" && c.args[0] == "alice" && c.args[2] == "true") return true;
            }
            return false;
        },
        kWait));
    alice->publishAudio(true);
    ASSERT_TRUE(bob->recorder()->waitUntil(
        [](const std::vector<Call>& calls) {
            return !calls.empty() && calls.back().name == "didMute" && calls.back().args[0] == "alice" &&
                   calls.back().args[2] == "false";
        },
        kWait))
        << textOf(bob->recorder()->calls());

    alice->publishVideo(false);
    EXPECT_EQ(alice->recorder()->calls().back().text(), "emitVideoPublishedChanged(false)");
    ASSERT_TRUE(bob->recorder()->waitFor("drawParticipant", {"alice", "true", "false"}, kWait))
        << textOf(bob->recorder()->calls());
    ASSERT_TRUE(bob->recorder()->waitFor("emitStreamPublishStateChanged", {aliceCamera, "true", "false"}, kWait));
    alice->publishVideo(true);
    // The switch-on reports the camera at once, on the host's thread.
    const auto reported = alice->recorder()->calls().back();
    EXPECT_EQ(reported.name, "didPublisherVideoAvailable");
    EXPECT_EQ(reported.args[0], "alice");
    EXPECT_EQ(reported.args[2], "true");
    ASSERT_TRUE(bob->recorder()->waitFor("drawParticipant", {"alice", "true", "true"}, kWait));

    // --- Speaking, reported on the main queue while in the foreground. ---
    auto aliceAtBob = remoteNamed(*bob, "alice");
    ASSERT_NE(aliceAtBob, nullptr);
    pelorix::SpeakerInfo speaker;
    speaker.set_sid(aliceAtBob->sid());
    speaker.set_level(0.5f);
    speaker.set_active(true);
    ASSERT_TRUE(server->announceSpeakers(kRoom, {speaker}, false));
    ASSERT_TRUE(bob->recorder()->waitFor("didSpeaking", {"alice"}, kWait, 20));
    for (const auto& call : bob->recorder()->matching("didSpeaking")) EXPECT_TRUE(call.onMain);
    EXPECT_FLOAT_EQ(static_cast<float>(*bob->recorder()->matching("didSpeaking").at(19).level), 0.5f);

    // --- Connection quality. ---
    pelorix::ConnectionQualityInfo quality;
    quality.set_participant_sid(aliceAtBob->sid());
    quality.set_quality(pelorix::EXCELLENT);
    ASSERT_TRUE(server->announceConnectionQuality(kRoom, {quality}));
    ASSERT_TRUE(bob->recorder()->waitFor("qualityConnectionChanged", {"alice", "2"}, kWait));
    quality.set_quality(pelorix::POOR);
    ASSERT_TRUE(server->announceConnectionQuality(kRoom, {quality}));
    ASSERT_TRUE(bob->recorder()->waitFor("qualityConnectionChanged", {"alice", "0"}, kWait));

    // --- Pin, then background (picture-in-picture renders alice's camera) and foreground. ---
    bob->pin("alice");
    auto bobProvider = providerOf(*bob);
    // Bob's view shows the picture-in-picture track: the controller follows a second later.
    ASSERT_TRUE(waitUntil([&] { return bobProvider->pipController() != nullptr; }, kWait));
    auto layer = bobProvider->pipView()->bufferDisplayLayer();
    ASSERT_NE(layer, nullptr);
    // Alice's 640x480 camera in one stream: the encoder may send it smaller while its bandwidth
    // estimate grows, never larger and always 4:3.
    auto nv12Samples = [&] {
        size_t n = 0;
        for (const auto& r : layer->records()) {
            n += r.kind == platform::avkit::AVSampleBufferDisplayLayer::Record::Kind::enqueue && r.accepted &&
                 r.pixelFormat == platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
                 r.width * 3 == r.height * 4 && r.width > 0 && r.width <= 640;
        }
        return n;
    };
    ScriptedHost::resignActive();
    // The application's notifications reach the provider on the main queue.
    ASSERT_TRUE(waitUntil([&] { return bobProvider->pipView()->getState() == PiPViewRenderer::RenderingState::rendering; }, kWait));
    const size_t before = nv12Samples();
    ASSERT_TRUE(waitUntil([&] { return nv12Samples() >= before + 10; }, kWait)) << "picture-in-picture shows no frames";
    ScriptedHost::becomeActive();
    ASSERT_TRUE(waitUntil([&] { return bobProvider->pipView()->getState() == PiPViewRenderer::RenderingState::stopped; }, kWait));

    // --- Background blur on alice's camera, seen at bob. ---
    alice->blur(true);
    ASSERT_NE(providerOf(*alice)->localCapturer(), nullptr);
    ASSERT_NE(providerOf(*alice)->localCapturer()->frameReader(), nullptr);
    EXPECT_EQ(providerOf(*alice)->localCapturer()->frameReader()->filter(), FilterType::blur);
    ASSERT_TRUE(waitUntil([&] { return measure(*snapshot(bobSeesAlice)).backgroundDeviation < plain.backgroundDeviation * 0.8; },
                          kWait))
        << "plain contrast " << plain.backgroundDeviation << ", now " << measure(*snapshot(bobSeesAlice)).backgroundDeviation;
    EXPECT_TRUE(ScriptedHost::writeSnapshot(bobSeesAlice, (outputDir / "bob-sees-alice-blurred.png").string()));
    alice->blur(false);
    EXPECT_EQ(providerOf(*alice)->localCapturer()->frameReader()->filter(), FilterType::none);

    // --- Screen share: a second remote video at bob; the camera switch keeps to the camera. ---
    alice->publishScreen(true);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait, 2)) << textOf(bob->recorder()->calls());
    auto aliceLocal = providerOf(*alice)->room()->localParticipant();
    ASSERT_TRUE(waitUntil([&] { return aliceLocal->localVideoTracks().size() == 2; }, kWait));
    alice->publishVideo(false);
    auto cameraPublication = aliceLocal->getTrackPublication(pelorix::sdk::Track::Source::camera);
    auto screenPublication = aliceLocal->getTrackPublication(pelorix::sdk::Track::Source::screenShareVideo);
    ASSERT_NE(cameraPublication, nullptr);
    ASSERT_NE(screenPublication, nullptr);
    ASSERT_TRUE(waitUntil([&] { return cameraPublication->muted(); }, kWait));
    EXPECT_FALSE(screenPublication->muted());
    alice->publishVideo(true);
    ASSERT_TRUE(waitUntil([&] { return !cameraPublication->muted(); }, kWait));
    EXPECT_EQ(alice->recorder()->calls().back().args[1], cameraPublication->track()->id());
    alice->publishScreen(false);
    EXPECT_TRUE(alice->cycleVideo());

    // --- Alice leaves: twice didSessionDisconnected at alice; bob sees her go. ---
    alice->disconnect();
    EXPECT_EQ(alice->recorder()->calls().back().text(), "didSessionDisconnected()");
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionDisconnected", {}, kWait, 2)) << textOf(alice->recorder()->calls());
    ASSERT_TRUE(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "false"}, kWait));
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteStreamDropped", {aliceCamera}, kWait));
    EXPECT_EQ(providerOf(*alice)->room(), nullptr);
    // The pinned participant has gone and nobody else is left: picture-in-picture says so.
    ASSERT_TRUE(waitUntil([&] { return bobProvider->pipView()->getState() == PiPViewRenderer::RenderingState::disconnected; }, kWait));

    bob->disconnect();
    ASSERT_TRUE(bob->recorder()->waitFor("didSessionDisconnected", {}, kWait, 2));
    // No callback of the provider ever reaches the host on the host's own calls' behalf from the
    // main queue except the speaking levels.
    for (const auto& call : bob->recorder()->calls()) {
        if (call.onMain) {
            EXPECT_EQ(call.name, "didSpeaking");
        }
    }
}

// The provider's camera at a resolution of the host's, published with the default options.
struct CameraCase {
    const char* resolution;
    pelorix::sdk::Dimensions size;       // of the camera's frames
    pelorix::sdk::Dimensions announced;  // the track's size: the frames fitted to the 1920 square
    size_t layers;                       // simulcast layers the announced size gives
};

class HostCallSimulcastE2ETest : public HostCallE2ETest, public ::testing::WithParamInterface<CameraCase> {
protected:
    HostCallSimulcastE2ETest() : HostCallE2ETest(true) {}
};

INSTANTIATE_TEST_SUITE_P(Cameras, HostCallSimulcastE2ETest,
                         ::testing::Values(CameraCase{"LOW", {640, 480}, {1920, 1440}, 3},
                                           CameraCase{"MEDIUM", {1280, 720}, {1920, 1080}, 3},
                                           CameraCase{"HIGH", {1920, 1080}, {1920, 1080}, 3}),
                         [](const auto& info) { return std::string(info.param.resolution); });

TEST_P(HostCallSimulcastE2ETest, TheCameraReachesTheOtherHostThroughItsSimulcastLayers) {
    const auto& c = GetParam();
    join(*alice, c.resolution);
    join(*bob, c.resolution);
    ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "true"}, kWait));
    alice->publishVideo(true);
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait));

    // The track's size is its frames fitted to the options' 1920 square, and the sender has one
    // encoding per layer that size gives; the server receives each layer.
    auto local = providerOf(*alice)->room()->localParticipant();
    auto publication = local->getTrackPublication(pelorix::sdk::Track::Source::camera);
    ASSERT_NE(publication, nullptr);
    auto camera = std::dynamic_pointer_cast<pelorix::sdk::LocalVideoTrack>(publication->track());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->capturer()->dimensions(), c.announced);
    EXPECT_EQ(camera->sender()->parameters().encodings.size(), c.layers);
    {
        auto error = pelorix::testing::keepLayerSizes(*camera->sender());
        ASSERT_EQ(error, nullptr) << pelorix::testing::errorText(error);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            auto published = server->media()->publishedTrack(kRoom, publication->sid());
            return published && published->video.size() == c.layers;
        },
        kWait));

    // Every layer carries frames at the server, each scaled down from the camera's frames by its
    // own factor, and the top one at the frames' full size (the source never scales up).
    auto published = server->media()->publishedTrack(kRoom, publication->sid());
    std::map<std::string, std::shared_ptr<pelorix::demo::FrameCounter>> arrivals;
    for (const auto& [layer, received] : published->video) {
        arrivals[layer] = std::make_shared<pelorix::demo::FrameCounter>(false);
        received->add(arrivals[layer]);
    }
    for (const auto& [layer, counter] : arrivals) {
        EXPECT_TRUE(waitUntil([&] { return counter->frames() >= 5; }, kLayerWait))
            << "layer \"" << layer << "\": " << counter->frames() << " frames";
    }
    const auto& top = arrivals.at("f");
    EXPECT_TRUE(waitUntil([&] { return top->largest() == c.size; }, kLayerWait))
        << "top layer " << top->largest().description();
    for (const auto& [layer, counter] : arrivals) {
        // (A layer's width is rounded to whole pixels: 1280x720 frames give a 427x240 layer.)
        const auto largest = counter->largest();
        EXPECT_NEAR(largest.width, double(largest.height) * c.size.width / c.size.height, 1.0)
            << layer << " " << largest.description();
    }

    // bob asks for the top quality (the default) and is given the camera's frames at their full size.
    auto view = showRemote(*bob, "alice");
    auto aliceAtBob = remoteNamed(*bob, "alice");
    ASSERT_NE(aliceAtBob, nullptr);
    auto remote = std::dynamic_pointer_cast<pelorix::sdk::RemoteTrackPublication>(aliceAtBob->getTrackPublication(publication->sid()));
    ASSERT_NE(remote, nullptr);
    auto track = std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(remote->track());
    ASSERT_NE(track, nullptr);
    auto sizes = std::make_shared<pelorix::demo::FrameCounter>();
    track->add(sizes);
    EXPECT_TRUE(waitUntil([&] { return sizes->frames() >= 5 && sizes->largest() == c.size; }, kLayerWait))
        << sizes->frames() << " frames, largest " << sizes->largest().description();
    std::cout << c.resolution << ": bob receives " << sizes->largest().description() << "; at the server";
    for (const auto& [layer, counter] : arrivals) {
        std::cout << " " << layer << " " << counter->frames() << " frames, largest "
                  << counter->largest().description();
    }
    std::cout << std::endl;
    ASSERT_TRUE(waitUntil([&] { return measure(*snapshot(view)).orange > 0.01; }, kWait));
    EXPECT_GT(measure(*snapshot(view)).meanLuma, 30) << "blank view";
    track->remove(sizes);
    for (const auto& [layer, counter] : arrivals) published->video.at(layer)->remove(counter);
}


// Sessions of the call that are replaced, rejoin or begin anew, as the hosts hear them.
class HostSessionsE2ETest : public HostCallE2ETest {};

struct ReplacedSession {
    const char* name;
    bool secondProcess;  // else the participant's own room rejoins in full
};

class HostReplacedSessionE2ETest : public HostSessionsE2ETest, public ::testing::WithParamInterface<ReplacedSession> {};

INSTANTIATE_TEST_SUITE_P(Replacements, HostReplacedSessionE2ETest,
                         ::testing::Values(ReplacedSession{"FullRejoin", false}, ReplacedSession{"SecondProcess", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// When alice's session is replaced by a new one of hers, the server ends the old one after the new
// one has come: bob's room may hear the new one's arrival before the old one's tracks and the old
// one itself are gone. Bob's host is told of alice, not of her sessions: she ends available.
TEST_P(HostReplacedSessionE2ETest, TheOthersLastWordOnTheIdentityIsThatItIsInTheCall) {
    join(*alice);
    join(*bob);
    publishBoth(*alice);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << textOf(bob->recorder()->calls());
    auto bobRoom = providerOf(*bob)->room();
    ASSERT_NE(bobRoom, nullptr);
    auto events = std::make_shared<pelorix::testing::RecordingRoomDelegate>();
    bobRoom->add(events);
    const std::string oldSid = providerOf(*alice)->room()->localParticipant()->sid();

    std::unique_ptr<ScriptedHost> again;
    if (GetParam().secondProcess) {
        again = std::make_unique<ScriptedHost>("alice", kPelorixProviderRuntimeName);
        ASSERT_TRUE(again->initSession(server->url()));
        again->initPublisher("LOW");
        ASSERT_TRUE(again->connect(server->tokens().issue("alice", "alice", kRoom)));
        ASSERT_TRUE(again->recorder()->waitFor("didSessionConnected", {}, kWait)) << textOf(again->recorder()->calls());
        // The first process is told that it was replaced.
        ASSERT_TRUE(alice->recorder()->waitFor("didSessionDisconnected", {}, kWait)) << textOf(alice->recorder()->calls());
    } else {
        forceFullReconnect(*alice);
        ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, 2)) << textOf(alice->recorder()->calls());
    }
    // Bob's room has let the old session go and holds the new one, and every event that brought
    // has reached bob's host.
    std::string newSid;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto participant = remoteNamed(*bob, "alice");
            if (participant && participant->sid() != oldSid) newSid = participant->sid();
            return !newSid.empty();
        },
        kWait))
        << "bob's room never held alice's new session";
    ASSERT_TRUE(events->waitFor("leave:" + oldSid, kWait));
    ASSERT_TRUE(events->waitFor("join:" + newSid, kWait));
    ASSERT_TRUE(events->flush(*bobRoom));
    EXPECT_EQ(remoteNamed(*bob, "alice")->sid(), newSid);
    EXPECT_EQ(lastAvailability(*bob, "alice"), "true") << textOf(bob->recorder()->calls());

    if (again) {
        again->disconnect();
        ASSERT_TRUE(again->recorder()->waitFor("didSessionDisconnected", {}, kWait, 2));
        again.reset();
    }
}

// A host that hangs up and at once begins a new session: the old room's end, still being handled
// when the new session begins, is no longer the session's end. The old room's handler of its end is
// held at its first callback to the host until the new session has begun.
TEST_F(HostSessionsE2ETest, ANewSessionBegunRightAfterDisconnectConnects) {
    join(*alice);
    alice->publishVideo(true);
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait)) << textOf(alice->recorder()->calls());
    auto provider = providerOf(*alice);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false, held = false, open = false;
    };
    auto gate = std::make_shared<Gate>();
    ScriptedHost* host = alice.get();
    alice->recorder()->setEcho([gate, host](const Call& call) {
        if (call.name != "emitStreamPublishStateChanged" || call.args[1] != "false" || call.args[2] != "false" ||
            host->isHostThread()) {
            return;
        }
        std::unique_lock lock(gate->mutex);
        if (!gate->armed || gate->held) return;
        gate->held = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return gate->open; });
    });
    auto release = [gate] {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    const size_t connected = alice->recorder()->matching("didSessionConnected").size();
    {
        std::lock_guard lock(gate->mutex);
        gate->armed = true;
    }
    alice->disconnect();
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return gate->held; }))
            << textOf(alice->recorder()->calls());
    }
    const bool began = alice->initSession(server->url());
    auto room = provider->room();
    const bool connecting = alice->connect(server->tokens().issue("alice", "alice", kRoom));
    release();
    ASSERT_TRUE(began);
    ASSERT_TRUE(connecting);
    ASSERT_NE(room, nullptr);
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, connected + 1)) << textOf(alice->recorder()->calls());
    EXPECT_EQ(provider->room(), room);
    EXPECT_TRUE(room->connectionState().isConnected()) << room->connectionState().id();
    alice->recorder()->setEcho(nullptr);
}

// The server ends alice's session and refuses its resume, so her room rejoins in full, while her
// microphone is on and her camera switched off. Once she is back: her microphone and camera are
// published again as her host last switched them, and its switches act on them; each publication
// that the clean-up ended reached her host once; and bob, whom the clean-up took from her room, is
// in the call again for her host.
TEST_F(HostSessionsE2ETest, AfterAFullReconnectTheHostsMediaAndTheOthersAreBack) {
    join(*alice);
    join(*bob);
    publishBoth(*alice);
    publishBoth(*bob);
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait)) << textOf(bob->recorder()->calls());
    ASSERT_TRUE(alice->recorder()->waitFor("didRemoteVideoAvailable", {"bob"}, kWait)) << textOf(alice->recorder()->calls());
    auto aliceRoom = providerOf(*alice)->room();
    // Her room's local participant of the moment: a full reconnect makes a new one.
    auto local = [&] { return aliceRoom->localParticipant(); };
    auto publicationOf = [&](pelorix::sdk::Track::Source source) -> std::shared_ptr<pelorix::sdk::TrackPublication> {
        auto participant = local();
        return participant ? participant->getTrackPublication(source) : nullptr;
    };
    auto camera = [&] { return publicationOf(pelorix::sdk::Track::Source::camera); };
    auto microphone = [&] { return publicationOf(pelorix::sdk::Track::Source::microphone); };
    ASSERT_NE(camera(), nullptr);
    ASSERT_NE(microphone(), nullptr);
    const std::string cameraId = camera()->track()->id();
    const std::string microphoneId = microphone()->track()->id();
    alice->publishVideo(false);
    ASSERT_TRUE(waitUntil([&] { return camera()->muted(); }, kWait));
    auto events = std::make_shared<pelorix::testing::RecordingRoomDelegate>();
    aliceRoom->add(events);
    const std::string bobSid = remoteNamed(*alice, "bob")->sid();
    const size_t mark = alice->recorder()->count();

    forceFullReconnect(*alice);
    ASSERT_TRUE(alice->recorder()->waitFor("didSessionConnected", {}, kWait, 2)) << textOf(alice->recorder()->calls());
    ASSERT_TRUE(events->waitFor("join:" + bobSid, kWait)) << textOf(alice->recorder()->calls());
    ASSERT_TRUE(waitUntil([&] { return camera() && microphone(); }, kWait)) << "alice's tracks were not published again";
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherAudioAvailable", {"alice"}, kWait, 2)) << textOf(alice->recorder()->calls());
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait, 2)) << textOf(alice->recorder()->calls());
    ASSERT_TRUE(events->flush(*aliceRoom));
    const auto since = [&](const std::string& name, const std::vector<std::string>& args) {
        size_t n = 0;
        const auto calls = alice->recorder()->calls();
        for (size_t i = mark; i < calls.size(); ++i) {
            if (calls[i].name != name || calls[i].args.size() < args.size()) continue;
            n += std::equal(args.begin(), args.end(), calls[i].args.begin());
        }
        return n;
    };
    // Each publication the clean-up ended was reported once; each came back as it was switched.
    EXPECT_EQ(since("emitStreamPublishStateChanged", {cameraId}), 1u) << textOf(alice->recorder()->calls());
    EXPECT_EQ(since("emitStreamPublishStateChanged", {microphoneId}), 1u) << textOf(alice->recorder()->calls());
    EXPECT_EQ(since("didPublisherVideoAvailable", {"alice"}), 1u) << textOf(alice->recorder()->calls());
    EXPECT_EQ(since("didPublisherAudioAvailable", {"alice"}), 1u) << textOf(alice->recorder()->calls());
    EXPECT_EQ(local()->localVideoTracks().size(), 1u);
    EXPECT_EQ(local()->localAudioTracks().size(), 1u);
    // The camera is published as it was and muted again once published.
    EXPECT_TRUE(waitUntil([&] { return camera() && camera()->muted(); }, kWait));
    EXPECT_FALSE(microphone()->muted());
    EXPECT_EQ(lastAvailability(*alice, "bob"), "true") << textOf(alice->recorder()->calls());

    // The switches act on the publications that came back.
    // A switch reports on the calling thread before it returns; the room's own events may come in
    // between from their queue, so its report is looked for among the calls made during the switch.
    const auto reportDuring = [&](const std::function<void()>& doSwitch, const std::string& name) {
        const size_t before = alice->recorder()->count();
        doSwitch();
        const auto calls = alice->recorder()->calls();
        auto found = calls.empty() ? decltype(calls)::value_type{} : calls.back();
        for (size_t i = before; i < calls.size(); ++i) {
            if (calls[i].name == name) found = calls[i];
        }
        return found;
    };
    const auto reported = reportDuring([&] { alice->publishVideo(true); }, "didPublisherVideoAvailable");
    EXPECT_EQ(reported.name, "didPublisherVideoAvailable") << textOf(alice->recorder()->calls());
    ASSERT_NE(camera()->track(), nullptr);
    EXPECT_EQ(reported.args[1], camera()->track()->id());
    EXPECT_EQ(reported.args[2], "true");
    ASSERT_TRUE(waitUntil([&] { return camera() && !camera()->muted(); }, kWait));
    EXPECT_EQ(reportDuring([&] { alice->publishAudio(false); }, "emitAudioPublishedChanged").text(),
              "emitAudioPublishedChanged(false)");
    ASSERT_TRUE(waitUntil([&] { return microphone() && microphone()->muted(); }, kWait));
    // Bob receives her camera again, from her new session, and its frames once it is switched on.
    ASSERT_TRUE(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, kWait, 2)) << textOf(bob->recorder()->calls());
    std::shared_ptr<pelorix::sdk::VideoTrack> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto participant = remoteNamed(*bob, "alice");
            auto publication = participant ? participant->getTrackPublication(pelorix::sdk::Track::Source::camera) : nullptr;
            seen = publication ? std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(publication->track()) : nullptr;
            return seen != nullptr;
        },
        kWait));
    auto frames = std::make_shared<pelorix::demo::FrameCounter>();
    seen->add(frames);
    EXPECT_TRUE(waitUntil([&] { return frames->frames() >= 5; }, kWait)) << frames->frames() << " frames of alice's camera at bob";
    seen->remove(frames);
    EXPECT_EQ(lastAvailability(*bob, "alice"), "true") << textOf(bob->recorder()->calls());
}

}  // namespace
}  // namespace olvex::callmodule
