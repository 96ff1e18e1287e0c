// The observable room without a media server: the toggles' guards and outcomes (a publication that
// is muted and unmuted, a publish that fails, an operation that ends without a publication), the
// reset on disconnect, the will-change signals of the room's events, the participant maps and the
// camera switch.
#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/DeclarativeUI/ObservableRoom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Capturers/CameraCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/LogCapture.h"
#include "support/EventLog.h"

namespace pelorix::sdk {
namespace {

using platform::dispatch::DispatchQueue;
using testing::LogCapture;
using Kind = TrackPublishState::Kind;

// Upper bound for waiting on promises and recorded values, so a result that never comes fails the
// test instead of hanging it.
constexpr double kWait = 20.0;

// A local camera track without capture; `failing` makes its mute fail.
class FakeLocalTrack final : public Track, public LocalTrack {
public:
    FakeLocalTrack() : Track("camera", Kind::video, Source::camera, nullptr) {}
    std::optional<PublishOptions> publishOptions() const override { return std::nullopt; }
    // Failure comes back as a rejected promise, not as an exception from the call, and leaves the
    // muted flag as it was. On success the flag is set before the promise is returned, so code
    // that waits on the promise already sees the new value.
    Promise<void> mute() override {
        if (failing) return Promise<void>::rejected(TrackError::state("cannot mute"));
        set(true, false, false);
        return Promise<void>::fulfilled();
    }
    Promise<void> unmute() override {
        set(false, false, false);
        return Promise<void>::fulfilled();
    }
    std::atomic<bool> failing = false;
};

// Only MICROPHONE gives an audio type; each other source gives VIDEO, which suits the camera
// publications built with the default.
TrackInfo trackInfo(const std::string& sid, TrackSource source = CAMERA) {
    TrackInfo info;
    info.set_sid(sid);
    info.set_type(source == MICROPHONE ? AUDIO : VIDEO);
    info.set_source(source);
    return info;
}

ParticipantInfo participantInfo(const std::string& sid) {
    ParticipantInfo info;
    info.set_sid(sid);
    // Derived from the sid but never equal to it: PA_a gets PA_a-identity, so the two can't be
    // confused in a check.
    info.set_identity(sid + "-identity");
    return info;
}

// What a state's publisher sends, with the thread it was sent on; a test waits for a kind.
class StateRecorder {
public:
    // Records changes only: the value held when subscribing does not appear, so the first entry
    // after a toggle is its busy value. The publisher sends a value before the property stores it,
    // so a recorded count can run ahead of get(), and tests settle before they read the property.
    explicit StateRecorder(platform::combine::Published<TrackPublishState>& state)
        : subscription_(state.publisher()->sink([this](const TrackPublishState& value) {
              if (!DispatchQueue::main()->isCurrent()) ++offMain_;
              log_.record(value);
          })) {}

    // Until `count` values have been sent (bounded).
    bool waitForCount(size_t count) { return log_.waitForCount(count, kWait).size() >= count; }
    std::vector<TrackPublishState> values() { return log_.events(); }
    // Puts the flag of a busy state and the presence of an error into the text, so a whole
    // sequence can be compared in one check. The publication is left out and has to be compared
    // separately.
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const auto& v : values()) {
            switch (v.kind()) {
                case Kind::notPublished: out.push_back(v.error() ? "notPublished(error)" : "notPublished"); break;
                case Kind::busy: out.push_back(v.isPublishing() ? "busy(true)" : "busy(false)"); break;
                case Kind::published: out.push_back("published"); break;
            }
        }
        return out;
    }
    int offMain() { return offMain_; }

private:
    ::pelorix::testing::EventLog<TrackPublishState> log_;
    std::atomic<int> offMain_{0};
    // Declared after log_ and offMain_ because the sink writes to both: they exist before the
    // first value can arrive and are destroyed after the subscription.
    platform::combine::AnyCancellable subscription_;
};

class ObservableRoomTest : public ::testing::Test {
protected:
    // Members are destroyed only after TearDown, so work that is still queued runs while the room
    // and its wrapper exist.
    void TearDown() override { DispatchQueue::waitUntilIdle(10); }
    void settle() { ASSERT_TRUE(DispatchQueue::waitUntilIdle(10)); }

    // The room learns its participants from a join response (local PA_local, remote PA_a).
    void join(const std::string& localSid = "PA_local") {
        JoinResponse response;
        *response.mutable_participant() = participantInfo(localSid);
        *response.add_other_participants() = participantInfo("PA_a");
        // Hands the response straight to the room's signal delegate, in place of a server. No
        // connection is made, so the engine has no publisher, which the failed publish test
        // depends on.
        RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), response);
        local = room->localParticipant();
        ASSERT_TRUE(local);
    }

    std::shared_ptr<Room> room = Room::make();
    // Built from room, so it has to be declared after it.
    std::shared_ptr<ObservableRoom> observable = ObservableRoom::make(room);
    std::shared_ptr<LocalParticipant> local;
};

TEST_F(ObservableRoomTest, BeforeJoiningTogglesOnlyLogAndTheMapsAreEmpty) {
    LogCapture logs(LogLevel::debug);
    observable->toggleCameraEnabled();
    observable->toggleMicrophoneEnabled();
    observable->toggleScreenShareEnabled();
    settle();
    // A missing local participant is logged, not stored as an error, which is why the states
    // checked below are still notPublished without one.
    EXPECT_EQ(logs.count("LocalParticipant doesn't exist"), 3u);
    EXPECT_TRUE(logs.contains("ObservableRoom.toggleScreenShareEnabled() LocalParticipant doesn't exist"));
    for (auto* state : {&observable->cameraTrackState, &observable->microphoneTrackState, &observable->screenShareTrackState}) {
        EXPECT_EQ(state->get().kind(), Kind::notPublished);
        EXPECT_FALSE(state->get().error());
    }
    EXPECT_TRUE(observable->remoteParticipants().empty());
    EXPECT_TRUE(observable->allParticipants().empty());
    EXPECT_TRUE(observable->connectionState().isDisconnected());
}

TEST_F(ObservableRoomTest, TogglingAPublishedCameraMutesAndUnmutesTheSamePublication) {
    join();
    auto track = std::make_shared<FakeLocalTrack>();
    auto publication = LocalTrackPublication::make(trackInfo("TR_cam"), track, local);
    // Adding the publication does not touch cameraTrackState, which still reads notPublished. The
    // toggle finds the publication through the participant, and the state catches up with the
    // outcome.
    local->addTrack(publication);
    StateRecorder recorder(observable->cameraTrackState);
    LogCapture logs(LogLevel::debug);

    observable->toggleCameraEnabled();
    // A toggle sends two values, busy and then its outcome, so 2 marks the end of the first toggle
    // and 4 the end of the second.
    ASSERT_TRUE(recorder.waitForCount(2));
    settle();  // the property stores a value after sending it
    EXPECT_TRUE(track->muted());
    EXPECT_EQ(observable->cameraTrackState.get().publication(), publication);

    observable->toggleCameraEnabled();
    ASSERT_TRUE(recorder.waitForCount(4));
    settle();  // the property stores a value after sending it
    EXPECT_FALSE(track->muted());
    EXPECT_EQ(observable->cameraTrackState.get().publication(), publication);
    // Busy with false: the state was not "published" when the first toggle ran; the second
    // toggle found the publication published.
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"busy(true)", "published", "busy(false)", "published"}));
    EXPECT_EQ(recorder.offMain(), 0);
    settle();
    // Muting counts as a success as well, because it ends with a publication, so both toggles log
    // the same line.
    EXPECT_EQ(logs.count("ObservableRoom.toggleCameraEnabled() Successfully published camera"), 2u);
}

TEST_F(ObservableRoomTest, AFailedMuteLeavesNotPublishedWithTheErrorAlthoughThePublicationRemains) {
    join();
    auto track = std::make_shared<FakeLocalTrack>();
    track->failing = true;
    local->addTrack(LocalTrackPublication::make(trackInfo("TR_cam"), track, local));
    // Assigned before the recorder subscribes, so it is not recorded. Starting from published
    // makes the toggle send busy(false). The null publication does no harm, as the toggle takes
    // the one held by the local participant.
    observable->cameraTrackState = TrackPublishState::published(nullptr);
    StateRecorder recorder(observable->cameraTrackState);
    LogCapture logs(LogLevel::debug);

    observable->toggleCameraEnabled();
    ASSERT_TRUE(recorder.waitForCount(2));
    settle();  // the property stores a value after sending it
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"busy(false)", "notPublished(error)"}));
    settle();
    EXPECT_TRUE(logs.contains("ObservableRoom.toggleCameraEnabled() Failed to publish camera, error: TrackError.state cannot mute"));
    EXPECT_FALSE(track->muted());
}

TEST_F(ObservableRoomTest, AFailedPublishEndsNotBusyAndTheSourceCanBeToggledAgain) {
    // Joined, but the engine has no publisher: publishing the microphone fails.
    join();
    StateRecorder recorder(observable->microphoneTrackState);
    observable->toggleMicrophoneEnabled();
    // Two values arrive although publishing fails: the failure is an outcome like any other and
    // replaces the busy state.
    ASSERT_TRUE(recorder.waitForCount(2));
    settle();  // the property stores a value after sending it
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"busy(true)", "notPublished(error)"}));
    auto state = observable->microphoneTrackState.get();
    ASSERT_TRUE(state.error());
    EXPECT_NE(errorDescription(state.error()).find("publisher is null"), std::string::npos) << errorDescription(state.error());
    // A failed publish must not leave a publication behind on the participant.
    EXPECT_TRUE(local->localAudioTracks().empty());

    // Not stuck: the next toggle runs the operation again.
    observable->toggleMicrophoneEnabled();
    // The count is cumulative, so 4 means that the second toggle has finished too; its values are
    // at indexes 2 and 3.
    ASSERT_TRUE(recorder.waitForCount(4));
    settle();  // the property stores a value after sending it
    EXPECT_EQ(recorder.summary()[2], "busy(true)");
    EXPECT_EQ(recorder.summary()[3], "notPublished(error)");
}

TEST_F(ObservableRoomTest, AnOperationThatEndsWithoutAPublicationLeavesTheSourceNotPublishedWithoutAnError) {
    join();
    // An unmuted camera publication the local participant cannot switch itself: the toggle aims to
    // switch it off, and the switch answers with no publication.
    local->addTrack(RemoteTrackPublication::make(trackInfo("TR_cam"), nullptr, local));
    StateRecorder recorder(observable->cameraTrackState);
    observable->toggleCameraEnabled();
    ASSERT_TRUE(recorder.waitForCount(2));
    settle();  // the property stores a value after sending it
    // Busy carries true although the toggle switches off, because it reflects the state before the
    // toggle, which was notPublished. Ending without a publication is no failure, so no error is
    // attached.
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"busy(true)", "notPublished"}));
    EXPECT_FALSE(observable->cameraTrackState.get().isBusy());
}

TEST_F(ObservableRoomTest, ABusySourceRefusesItsToggleAndLeavesTheOthersAlone) {
    join();
    // Setting busy by hand leaves no operation running that could end it, so the refusal does not
    // depend on timing. Both forms, true and false, have to block a toggle.
    observable->cameraTrackState = TrackPublishState::busy(true);
    observable->screenShareTrackState = TrackPublishState::busy(false);
    LogCapture logs(LogLevel::debug);
    observable->toggleCameraEnabled();
    observable->toggleScreenShareEnabled();
    settle();
    EXPECT_TRUE(logs.contains("ObservableRoom.toggleCameraEnabled() cameraTrack is .busy"));
    EXPECT_TRUE(logs.contains("ObservableRoom.toggleScreenShareEnabled() screenShareTrack is .busy"));
    EXPECT_TRUE(observable->cameraTrackState.get().isBusy());
    EXPECT_TRUE(observable->screenShareTrackState.get().isBusy());
    EXPECT_EQ(observable->microphoneTrackState.get().kind(), Kind::notPublished);
    // The refused toggles must not have started a publish on the participant.
    EXPECT_TRUE(local->tracks().empty());
}

TEST_F(ObservableRoomTest, ADisconnectResetsEveryStateAndEachConnectionChangeSignalsOnce) {
    std::atomic<int> signals{0};
    std::atomic<int> offMain{0};
    // The sink refers to both counters, so they are declared before the subscription and outlive
    // it.
    auto subscription = observable->objectWillChange().sink([&] {
        ++signals;
        if (!DispatchQueue::main()->isCurrent()) ++offMain;
    });
    observable->cameraTrackState = TrackPublishState::published(nullptr);
    observable->microphoneTrackState = TrackPublishState::busy(true);
    // The two assignments above signal as well; without clearing the counters they would be added
    // to the connection changes counted below.
    signals = 0;
    offMain = 0;

    RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.connectionState = ConnectionState::connecting(); });
    settle();
    EXPECT_EQ(signals.load(), 1);
    // Connecting signals but resets nothing; only the disconnect below clears the states.
    EXPECT_TRUE(observable->cameraTrackState.get().isPublished());
    signals = 0;

    RoomInternals::engine(*room)->state().mutate(
        [](Engine::State& s) { s.connectionState = ConnectionState::disconnected(DisconnectReason::networkError(nullptr)); });
    settle();
    // Three assignments, each with its signal, then one more.
    EXPECT_EQ(signals.load(), 4);
    for (auto* state : {&observable->cameraTrackState, &observable->microphoneTrackState, &observable->screenShareTrackState}) {
        EXPECT_EQ(state->get().kind(), Kind::notPublished);
        EXPECT_FALSE(state->get().error());
    }
    EXPECT_EQ(offMain.load(), 0);
}

TEST_F(ObservableRoomTest, JoinsLeavesAndMetadataSignalAChange) {
    std::atomic<int> signals{0};
    std::atomic<int> offMain{0};
    auto subscription = observable->objectWillChange().sink([&] {
        ++signals;
        if (!DispatchQueue::main()->isCurrent()) ++offMain;
    });
    // This participant never joins the room. The wrapper's event methods are called directly, so
    // each signal comes from the call itself and not from a change in the participant maps.
    auto remote = RemoteParticipant::make("PA_x", std::nullopt, room);
    observable->roomParticipantDidJoin(*room, remote);
    observable->roomParticipantDidLeave(*room, remote);
    observable->roomParticipantDidUpdateMetadata(*room, remote, "away");
    observable->roomDidUpdateMetadata(*room, "topic");
    settle();
    // Four events, four signals: none is dropped or merged, even though they come one right after
    // another.
    EXPECT_EQ(signals.load(), 4);
    // On the main queue, never inside the callback.
    EXPECT_EQ(offMain.load(), 0);
}

TEST_F(ObservableRoomTest, ParticipantMapsWrapTheRoomsParticipantsAnewAtEveryRead) {
    // The local participant's sid clashes with a remote key: its own wrapper wins that key.
    join("PA_a");
    auto first = observable->remoteParticipants();
    auto second = observable->remoteParticipants();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first.count("PA_a"), 1u);
    // Each read makes new wrappers, so pointers from two reads must not be compared to recognise a
    // participant; the wrappers themselves compare equal.
    EXPECT_NE(first.at("PA_a"), second.at("PA_a"));
    EXPECT_EQ(*first.at("PA_a"), *second.at("PA_a"));
    EXPECT_TRUE(first.at("PA_a")->asRemote());
    auto all = observable->allParticipants();
    // One remote and one local participant give 1 entry here, not 2, because they share the key
    // PA_a.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at("PA_a")->asLocal(), local);
}

TEST_F(ObservableRoomTest, TheCameraSwitchNeedsAPublishedCameraCapturer) {
    join();
    LogCapture logs(LogLevel::debug);
    // Sets the given state and expects the switch to fail through its promise. If the wait
    // returns, ADD_FAILURE records it; an exception other than TrackError leaves the lambda and
    // fails the test.
    auto expectRefused = [&](const TrackPublishState& state) {
        observable->cameraTrackState = state;
        try {
            observable->switchCameraPosition().wait(kWait);
            ADD_FAILURE() << "switched without a camera capturer";
        } catch (const TrackError& error) {
            // The error says "a CameraCapturer" while the log line counted below omits the
            // article, so the two texts can't share one constant.
            EXPECT_EQ(std::string(error.what()), "TrackError.state Track or a CameraCapturer doesn't exist");
        }
    };
    expectRefused(TrackPublishState::notPublished());
    expectRefused(TrackPublishState::busy(true));
    // Published is not enough: this publication has no track, and the next one has a track whose
    // capturer is a buffer, not a camera.
    expectRefused(TrackPublishState::published(LocalTrackPublication::make(trackInfo("TR_none"), nullptr, local)));
    auto buffer = LocalVideoTrack::createBufferTrack("buffer", Track::Source::camera, BufferCaptureOptions(Dimensions::h720_169, 15));
    expectRefused(TrackPublishState::published(LocalTrackPublication::make(trackInfo("TR_buffer"), buffer, local)));
    // One line for each refused state: not published, busy, no track, and a buffer track.
    EXPECT_EQ(logs.count("ObservableRoom.switchCameraPosition() Track or CameraCapturer doesn't exist"), 4u);

    // A running front camera switches to the back one.
    auto camera = LocalVideoTrack::createCameraTrack();
    camera->start().wait(kWait);
    observable->cameraTrackState = TrackPublishState::published(LocalTrackPublication::make(trackInfo("TR_cam"), camera, local));
    EXPECT_TRUE(observable->switchCameraPosition().wait(kWait));
    // Reads the position from the capturer itself, so the check doesn't rest on the promise's
    // answer alone.
    auto capturer = std::dynamic_pointer_cast<CameraCapturer>(camera->capturer());
    ASSERT_TRUE(capturer);
    EXPECT_EQ(capturer->position(), CameraCapturer::Position::back);
    // Ends the capture that this test started, so that it doesn't run on into later tests.
    camera->stop().wait(kWait);
}

TEST_F(ObservableRoomTest, TheRoomHoldsTheWrapperOnlyWeakly) {
    std::weak_ptr<ObservableRoom> weak = observable;
    // Drops the test's own strong reference; if the room held the wrapper strongly, weak would not
    // expire.
    observable.reset();
    EXPECT_TRUE(weak.expired());
    // Events after the wrapper went reach nobody.
    RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.connectionState = ConnectionState::connecting(); });
    // Lets the event be delivered while the test is still running, so a call to the destroyed
    // wrapper would surface here.
    settle();
}

}  // namespace
}  // namespace pelorix::sdk
