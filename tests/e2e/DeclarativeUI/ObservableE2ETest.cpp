// The declarative-UI wrappers on live objects: two rooms in a call on the development server over
// loopback. Alice switches her sources through her observable room; Bob follows her through his
// observable room's participant wrapper and shows her camera in a declarative video view.
#include <gtest/gtest.h>

#include <libyuv/convert.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/DeclarativeUI/DeclarativeVideoView.h"
#include "Pelorix/DeclarativeUI/ObservableParticipant.h"
#include "Pelorix/DeclarativeUI/ObservableRoom.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/VideoTrack.h"
#include "devserver/DevServer.h"
#include "platform/declarativeui/RepresentableHost.h"
#include "platform/declarativeui/State.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"
#include "support/EngineTestSupport.h"
#include "support/RawParticipant.h"
#include "support/RecordingRoomDelegate.h"
#include "support/SceneStatistics.h"
#include "demo/FrameCounter.h"
#include "support/DevServerTest.h"
#include "support/EventLog.h"

namespace pelorix::sdk {
namespace {

using platform::declarativeui::RepresentableHost;
using platform::declarativeui::State;
using platform::dispatch::DispatchQueue;
using testing::RecordingRoomDelegate;
using Kind = TrackPublishState::Kind;

constexpr double kWait = 20.0;

using ::pelorix::testing::waitUntil;

// The camera as one 640x360 stream at 15 fps (a simulcast camera reaches no subscriber yet).
RoomOptions singleStreamCameraOptions() {
    return RoomOptions(CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15),
                       ScreenShareCaptureOptions(), AudioCaptureOptions(),
                       VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, false));
}

// The states a published state goes through, as the UI sees them: "busy(true)", "busy(false)",
// "published", "notPublished" or "notPublished(error)".
class StateLog {
public:
    explicit StateLog(platform::combine::Published<TrackPublishState>& state)
        : subscription_(state.publisher()->sink([this](const TrackPublishState& value) {
              std::string text;
              switch (value.kind()) {
                  case Kind::notPublished: text = value.error() ? "notPublished(error)" : "notPublished"; break;
                  case Kind::busy: text = value.isPublishing() ? "busy(true)" : "busy(false)"; break;
                  case Kind::published: text = "published"; break;
              }
              if (!DispatchQueue::main()->isCurrent()) text += "@offMain";
              log_.record({text, value});
          })) {}

    // Waits until `count` values have been sent; answers them all.
    std::vector<std::string> waitFor(size_t count) {
        std::vector<std::string> values;
        for (const auto& sent : log_.waitForCount(count, kWait)) values.push_back(sent.text);
        return values;
    }
    // The index-th state sent (waits for it); not published when none came. (The property stores a
    // value only after sending it, so the log, not the property, says what was sent.)
    TrackPublishState state(size_t index) {
        auto all = log_.waitForCount(index + 1, kWait);
        return index < all.size() ? all[index].state : TrackPublishState::notPublished();
    }
    // The index-th value sent (waits for it), or "<none>".
    std::string nth(size_t index) {
        auto values = waitFor(index + 1);
        return index < values.size() ? values[index] : "<none>";
    }

private:
    struct Sent {
        std::string text;
        TrackPublishState state;
    };
    ::pelorix::testing::EventLog<Sent> log_;
    platform::combine::AnyCancellable subscription_;
};

// Counts an observable object's will-change signals.
struct SignalCount {
    explicit SignalCount(platform::combine::ObservableObject& object)
        : subscription(object.objectWillChange().sink([this] { ++count; })) {}
    std::atomic<int> count{0};
    platform::combine::AnyCancellable subscription;
};

// Scene measures of what an image shows (BGRA, converted as the encoder would see it).
platform::testing::SceneStatistics statisticsOf(const platform::uikit::UIImage& image) {
    const auto& pixels = image.pixels();
    const int w = static_cast<int>(pixels->width());
    const int h = static_cast<int>(pixels->height());
    auto i420 = platform::webrtc::RTCI420Buffer::create(w, h);
    libyuv::ARGBToI420(pixels->baseAddress(), static_cast<int>(pixels->bytesPerRow()), i420->mutableDataY(),
                       i420->strideY(), i420->mutableDataU(), i420->strideU(), i420->mutableDataV(), i420->strideV(), w,
                       h);
    return platform::testing::sceneStatistics(w, h, i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(),
                                              i420->dataV(), i420->strideV());
}

// Swallows the first audio add-track request: that publish never hears back and times out.
class RefuseFirstAudioPublish final : public devserver::ServerHooks {
public:
    bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& request) override {
        if (!request.has_add_track() || request.add_track().type() != AUDIO) return false;
        return !refused_.exchange(true);
    }

private:
    std::atomic<bool> refused_{false};
};

class ObservableE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
    }
    void TearDown() override {
        for (auto& r : {alice, bob}) {
            if (!r) continue;
            try {
                r->disconnect().wait(kWait);
            } catch (...) {
            }
        }
        DevServerTest::TearDown();
        DispatchQueue::waitUntilIdle(10);
    }

    std::shared_ptr<Room> connect(const std::string& identity, const std::shared_ptr<RecordingRoomDelegate>& events) {
        auto room = Room::make(events, pelorix::testing::loopbackConnectOptions(), singleStreamCameraOptions());
        room->connect(server->url(), token(identity)).wait(kWait);
        return room;
    }
    void connectBoth() {
        alice = connect("alice", aliceEvents);
        bob = connect("bob", bobEvents);
        aliceView = ObservableRoom::make(alice);
        bobView = ObservableRoom::make(bob);
    }
    // A toggle as a UI makes it: on the main queue.
    static void onMain(std::function<void()> fn) { DispatchQueue::main()->async(std::move(fn)); }

    // Bob's wrapper of Alice, once he knows her.
    std::shared_ptr<ObservableParticipant> aliceAsBobSeesHer() {
        std::shared_ptr<ObservableParticipant> wrapper;
        EXPECT_TRUE(waitUntil([&] {
            auto all = bobView->remoteParticipants();
            auto it = all.find(alice->localParticipant()->sid());
            if (it != all.end()) wrapper = it->second;
            return wrapper != nullptr;
        }));
        return wrapper;
    }

    std::shared_ptr<RecordingRoomDelegate> aliceEvents = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<RecordingRoomDelegate> bobEvents = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> alice;
    std::shared_ptr<Room> bob;
    std::shared_ptr<ObservableRoom> aliceView;
    std::shared_ptr<ObservableRoom> bobView;
};

TEST_F(ObservableE2ETest, TogglesMoveFromBusyToPublishedThenMuteAndUnmuteTheSamePublication) {
    connectBoth();
    auto local = alice->localParticipant();
    auto self = aliceView->allParticipants().at(local->sid());
    SignalCount selfSignals(*self);
    StateLog camera(aliceView->cameraTrackState);

    // On: published, and Bob sees it.
    onMain([view = aliceView] { view->toggleCameraEnabled(); });
    EXPECT_EQ(camera.waitFor(2), (std::vector<std::string>{"busy(true)", "published"}));
    auto publication = camera.state(1).publication();
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->source(), Track::Source::camera);
    EXPECT_FALSE(publication->muted());
    const std::string key = local->sid() + "/" + publication->sid();
    ASSERT_TRUE(bobEvents->waitFor("published:" + key, kWait));
    EXPECT_TRUE(waitUntil([&] { return selfSignals.count.load() >= 1; }));  // its did-publish
    EXPECT_TRUE(self->firstVideoAvailable());

    // Off: the same publication, muted; Bob hears of it.
    onMain([view = aliceView] { view->toggleCameraEnabled(); });
    EXPECT_EQ(camera.nth(2), "busy(false)");
    EXPECT_EQ(camera.nth(3), "published");
    EXPECT_EQ(camera.state(3).publication(), publication);
    EXPECT_TRUE(publication->muted());
    ASSERT_TRUE(bobEvents->waitFor("muted:" + key + ":true", kWait));
    EXPECT_FALSE(self->firstVideoAvailable());

    // On again: unmuted, still one camera publication.
    onMain([view = aliceView] { view->toggleCameraEnabled(); });
    EXPECT_EQ(camera.nth(4), "busy(false)");
    EXPECT_EQ(camera.nth(5), "published");
    EXPECT_FALSE(publication->muted());
    ASSERT_TRUE(bobEvents->waitFor("muted:" + key + ":false", kWait));
    EXPECT_EQ(local->localVideoTracks().size(), 1u);

    // The microphone has a state of its own.
    StateLog microphone(aliceView->microphoneTrackState);
    onMain([view = aliceView] { view->toggleMicrophoneEnabled(); });
    EXPECT_EQ(microphone.waitFor(2), (std::vector<std::string>{"busy(true)", "published"}));
    ASSERT_TRUE(microphone.state(1).publication());
    EXPECT_EQ(microphone.state(1).publication()->source(), Track::Source::microphone);
    EXPECT_TRUE(aliceView->cameraTrackState.get().isPublished());

    // Leaving resets every state.
    alice->disconnect().wait(kWait);
    EXPECT_EQ(camera.nth(6), "notPublished");
    EXPECT_EQ(microphone.nth(2), "notPublished");
}

TEST_F(ObservableE2ETest, APublishTheServerNeverAnswersEndsNotPublishedAndTheToggleWorksAgain) {
    server->setHooks(std::make_shared<RefuseFirstAudioPublish>());
    connectBoth();
    StateLog microphone(aliceView->microphoneTrackState);
    onMain([view = aliceView] { view->toggleMicrophoneEnabled(); });
    // The add-track wait runs out: not published, with the error, and not busy any more.
    EXPECT_EQ(microphone.waitFor(2), (std::vector<std::string>{"busy(true)", "notPublished(error)"}));
    EXPECT_NE(errorDescription(microphone.state(1).error()).find("server didn't respond to addTrack request"),
              std::string::npos);
    EXPECT_TRUE(alice->localParticipant()->localAudioTracks().empty());

    onMain([view = aliceView] { view->toggleMicrophoneEnabled(); });
    auto values = microphone.waitFor(4);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[2], "busy(true)");
    EXPECT_EQ(values[3], "published");
    EXPECT_EQ(alice->localParticipant()->localAudioTracks().size(), 1u);
}

TEST_F(ObservableE2ETest, TheParticipantWrapperFollowsARemoteParticipantsTracksSpeakingAndQuality) {
    connectBoth();
    auto wrapper = aliceAsBobSeesHer();
    ASSERT_TRUE(wrapper);
    SignalCount signals(*wrapper);
    EXPECT_EQ(wrapper->identity(), "alice");
    EXPECT_TRUE(wrapper->asRemote());
    EXPECT_FALSE(wrapper->firstCameraPublication());

    // Alice's camera: subscribed on Bob's side, playable through the wrapper.
    onMain([view = aliceView] { view->toggleCameraEnabled(); });
    ASSERT_TRUE(waitUntil([&] { return wrapper->firstVideoAvailable(); }));
    EXPECT_TRUE(dynamic_cast<VideoTrack*>(wrapper->firstCameraVideoTrack().get()));
    EXPECT_FALSE(wrapper->firstScreenShareVideoTrack());
    EXPECT_TRUE(waitUntil([&] { return signals.count.load() >= 1; }));  // the subscription

    // Speaking and quality come from the server.
    int before = signals.count.load();
    SpeakerInfo speaker;
    speaker.set_sid(wrapper->sid());
    speaker.set_level(0.8f);
    speaker.set_active(true);
    ASSERT_TRUE(server->announceSpeakers("room1", {speaker}, false));
    EXPECT_TRUE(waitUntil([&] { return wrapper->isSpeaking() && signals.count.load() > before; }));

    before = signals.count.load();
    ConnectionQualityInfo quality;
    quality.set_participant_sid(wrapper->sid());
    quality.set_quality(pelorix::POOR);
    ASSERT_TRUE(server->announceConnectionQuality("room1", {quality}));
    EXPECT_TRUE(waitUntil(
        [&] { return wrapper->connectionQuality() == ConnectionQuality::poor && signals.count.load() > before; }));

    // Alice switches her camera off: the publication stays, its video is gone.
    before = signals.count.load();
    onMain([view = aliceView] { view->toggleCameraEnabled(); });
    EXPECT_TRUE(waitUntil([&] { return !wrapper->firstVideoAvailable() && signals.count.load() > before; }));
    EXPECT_TRUE(wrapper->firstCameraPublication());
    EXPECT_TRUE(wrapper->firstCameraPublication()->muted());

    // Her microphone: audio becomes available.
    onMain([view = aliceView] { view->toggleMicrophoneEnabled(); });
    EXPECT_TRUE(waitUntil([&] { return wrapper->firstAudioAvailable(); }));
}

TEST_F(ObservableE2ETest, ADeclarativeViewOfARemoteCameraShowsTheMovingSceneAndReportsIntoItsBindings) {
    connectBoth();
    auto wrapper = aliceAsBobSeesHer();
    ASSERT_TRUE(wrapper);
    onMain([view = aliceView] { view->toggleCameraEnabled(); });
    ASSERT_TRUE(waitUntil([&] { return wrapper->firstVideoAvailable(); }));
    auto track = wrapper->firstCameraVideoTrack();
    ASSERT_TRUE(track);
    auto counter = std::make_shared<demo::FrameCounter>(false);
    dynamic_cast<VideoTrack&>(*track).add(std::shared_ptr<VideoRenderer>(counter));

    // Bob's host view state and the framework stand-in showing the description.
    State<bool> isRendering(false);
    State<std::optional<Dimensions>> dimensions;
    State<std::optional<TrackStats>> stats;
    RepresentableHost<DeclarativeVideoView> framework(platform::uikit::CGRect(0, 0, 320, 180));
    auto view = framework.mount(DeclarativeVideoView(track, VideoView::LayoutMode::fill, VideoView::MirrorMode::automatic,
                                                     false, isRendering.projectedValue(), dimensions.projectedValue(),
                                                     stats.projectedValue()));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return isRendering.wrappedValue() && dimensions.wrappedValue().has_value(); }));
    // What arrives is the 16:9 camera (the encoder may send it smaller).
    const auto size = *dimensions.wrappedValue();
    EXPECT_GT(size.width, 0);
    EXPECT_NEAR(static_cast<double>(size.width) / size.height, 16.0 / 9.0, 0.05);
    // The binding and the track learn a new size on different queues (the encoder may still be
    // adapting the size under load): they agree once both have it.
    EXPECT_TRUE(waitUntil([&] { return track->dimensions() == dimensions.wrappedValue(); }));
    EXPECT_FALSE(stats.wrappedValue().has_value());  // statistics reporting is off

    // Snapshots ten frames apart: each shows the orange figure over the checkerboard, and the
    // figure sways from one to the next. It sways with a period of 4 s; on a loaded machine frames
    // come slower and snapshots can fall on the same phase of the sway, so snapshots go on, within
    // the wait limit, until the figure has been seen to move.
    std::vector<platform::testing::SceneStatistics> shots;
    std::shared_ptr<platform::uikit::UIImage> last;
    double minX = 1e9, maxX = -1e9;
    const auto deadline = std::chrono::steady_clock::now() + ::pelorix::testing::kWaitLimit.duration();
    while (shots.size() < 4 || (maxX - minX <= 0.08 * 320 && std::chrono::steady_clock::now() < deadline)) {
        const int target = counter->frames() + 10;
        ASSERT_TRUE(waitUntil([&] { return counter->frames() >= target; }));
        last = DispatchQueue::main()->sync([&] { return view->snapshotImage(); });
        ASSERT_TRUE(last);
        EXPECT_EQ(last->size(), (platform::uikit::CGSize{320, 180}));
        const auto s = statisticsOf(*last);
        EXPECT_GT(s.foregroundFraction, 0.03);
        EXPECT_LT(s.foregroundFraction, 0.5);
        EXPECT_GT(s.foregroundCr - s.backgroundCr, 30);
        minX = std::min(minX, s.centroidX);
        maxX = std::max(maxX, s.centroidX);
        shots.push_back(s);
    }
    EXPECT_GT(maxX - minX, 0.08 * 320) << "the figure did not move over " << shots.size() << " snapshots";

    // The PNG a person can look at reads back with the same picture.
    const auto path = std::filesystem::path(::testing::TempDir()) / "bob-sees-alice-declarative.png";
    std::string error;
    ASSERT_TRUE(last->writePNG(path.string(), &error)) << error;
    auto back = platform::uikit::UIImage::fromPNGFile(path.string(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->size(), last->size());
    EXPECT_NEAR(statisticsOf(*back).foregroundFraction, shots.back().foregroundFraction, 0.01);

    // Dismantled: the view lets go of the track, and its renderer leaves the track (only the
    // counter stays). The video goes on meanwhile, so this waits for that, not for idle queues.
    framework.unmount();
    EXPECT_EQ(view->track(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return track->videoRenderers().size() == 1u; }, kWait))
        << track->videoRenderers().size() << " renderers";
}

}  // namespace
}  // namespace pelorix::sdk
