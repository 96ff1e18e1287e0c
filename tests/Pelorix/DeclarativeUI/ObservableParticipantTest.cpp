// The observable participant without a server: what its accessors answer for the publications a
// participant holds, and which participant events become will-change signals on the main queue.
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/DeclarativeUI/ObservableParticipant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Remote/RemoteAudioTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using platform::dispatch::DispatchQueue;
using testing::LogCapture;

// The new track has no sid. Tests set one through TrackInternals, or leave it out to see how an
// unnamed track is logged.
std::shared_ptr<Track> makeVideoTrack(Track::Source source) {
    auto mediaSource = WebRTCFactory::createVideoSource(false);
    return std::make_shared<RemoteVideoTrack>("video", source, WebRTCFactory::createVideoTrack(mediaSource));
}

std::shared_ptr<Track> makeAudioTrack(Track::Source source) {
    auto mediaSource = WebRTCFactory::createAudioSource(std::nullopt);
    return std::make_shared<RemoteAudioTrack>("audio", source, WebRTCFactory::createAudioTrack(mediaSource));
}

// One publication of the participant under test.
struct PublicationSetUp {
    std::string sid;
    TrackType type;
    TrackSource source;
    // The defaults describe a playable publication, so a case lists only its departures. The order
    // counts: true, false, false after the source means with a track, unmuted, not allowed.
    bool withTrack = true;
    bool muted = false;
    bool allowed = true;
};

// Which accessors answer something for the participant built from the set-ups. Tracks are named by
// their publication's sid.
struct Expected {
    // A publication is expected even when it is muted, not allowed or without a track; the track
    // fields below are filled only when something can play.
    std::string camera, screenShare, audio;            // first publications ("" for none)
    std::string cameraTrack, screenShareTrack, audioTrack;  // playable tracks ("" for none)
    // Follows the camera alone: a screen share by itself leaves this false.
    bool videoAvailable = false;
    bool audioAvailable = false;
};

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct AccessorCase {
    std::string name;
    std::vector<PublicationSetUp> publications;
    Expected expected;
};

class ObservableParticipantTest : public ::testing::TestWithParam<AccessorCase> {
protected:
    // Lets queued work finish before the next test starts. The result is ignored, so a timeout
    // here is not reported as a failure.
    void TearDown() override { DispatchQueue::waitUntilIdle(10); }

    // Builds a remote participant and adds its publications in the order of the set-ups. That
    // order matters, because the accessors take the first match: with TR_a before TR_b, TR_a is
    // the camera even though it is muted. The same sid goes on a publication and its track, so
    // sidOf can check either one.
    std::shared_ptr<RemoteParticipant> remoteWith(const std::vector<PublicationSetUp>& setUps) {
        ParticipantInfo info;
        info.set_sid("PA_remote");
        info.set_identity("alice");
        auto participant = RemoteParticipant::make("PA_remote", info, room);
        for (const auto& setUp : setUps) {
            TrackInfo trackInfo;
            trackInfo.set_sid(setUp.sid);
            trackInfo.set_type(setUp.type);
            trackInfo.set_source(setUp.source);
            trackInfo.set_muted(setUp.muted);  // the publication applies it to its track
            std::shared_ptr<Track> track;
            if (setUp.withTrack) {
                auto source = TrackPublication::sourceFromWire(setUp.source);
                // A type other than VIDEO gets an audio track, so a set-up's type and source have
                // to agree.
                track = setUp.type == VIDEO ? makeVideoTrack(source) : makeAudioTrack(source);
                // Without this the track would have no sid, and sidOf would answer "?" for it.
                TrackInternals::setSid(*track, setUp.sid);
            }
            auto publication = RemoteTrackPublication::make(trackInfo, track, participant);
            // Called only to forbid, so the other cases run with whatever permission a new
            // publication has by itself.
            if (!setUp.allowed) publication->setSubscriptionAllowed(false);
            participant->addTrack(publication);
        }
        return participant;
    }

    // Turns a null publication into the value that Expected uses for none, so found and missing
    // publications are compared in the same way.
    static std::string sidOf(const std::shared_ptr<TrackPublication>& publication) {
        return publication ? publication->sid() : "";
    }
    // A track without a sid gives "?", which no case expects, so it can't be mistaken for a
    // missing track.
    static std::string sidOf(const std::shared_ptr<Track>& track) { return track ? track->sid().value_or("?") : ""; }

    std::shared_ptr<Room> room = Room::make();
};

// Checks three layers for each case: which publication is found, which track can play, and whether
// video or audio counts as available. For CameraNotAllowedHasNoTrack the publication TR_cam is
// found, but the camera track is null and firstVideoAvailable is false.
TEST_P(ObservableParticipantTest, AccessorsAnswerFromThePublicationsHeldNow) {
    const auto& c = GetParam();
    auto wrapper = ObservableParticipant::make(remoteWith(c.publications));
    EXPECT_EQ(sidOf(wrapper->firstCameraPublication()), c.expected.camera);
    EXPECT_EQ(sidOf(wrapper->firstScreenSharePublication()), c.expected.screenShare);
    EXPECT_EQ(sidOf(wrapper->firstAudioPublication()), c.expected.audio);
    EXPECT_EQ(sidOf(wrapper->firstCameraVideoTrack()), c.expected.cameraTrack);
    EXPECT_EQ(sidOf(wrapper->firstScreenShareVideoTrack()), c.expected.screenShareTrack);
    EXPECT_EQ(sidOf(wrapper->firstAudioTrack()), c.expected.audioTrack);
    EXPECT_EQ(wrapper->firstVideoAvailable(), c.expected.videoAvailable);
    EXPECT_EQ(wrapper->firstAudioAvailable(), c.expected.audioAvailable);
}

// Expected is filled by position: the camera, screen share and audio publications, then their
// tracks in the same order, then the video and audio flags. CameraAndMicrophone therefore reads
// TR_cam, none, TR_mic twice, followed by true and true. A field inserted in the middle of
// Expected or PublicationSetUp would shift these rows.
INSTANTIATE_TEST_SUITE_P(
    Publications, ObservableParticipantTest,
    ::testing::Values(
        AccessorCase{"NoPublications", {}, {}},
        AccessorCase{"CameraAndMicrophone",
                     {{"TR_cam", VIDEO, CAMERA}, {"TR_mic", AUDIO, MICROPHONE}},
                     {"TR_cam", "", "TR_mic", "TR_cam", "", "TR_mic", true, true}},
        AccessorCase{"MutedCameraHasAPublicationButNoTrack",
                     {{"TR_cam", VIDEO, CAMERA, true, true}},
                     {"TR_cam", "", "", "", "", "", false, false}},
        AccessorCase{"UnsubscribedCameraHasNoTrack",
                     {{"TR_cam", VIDEO, CAMERA, false}},
                     {"TR_cam", "", "", "", "", "", false, false}},
        AccessorCase{"CameraNotAllowedHasNoTrack",
                     {{"TR_cam", VIDEO, CAMERA, true, false, false}},
                     {"TR_cam", "", "", "", "", "", false, false}},
        AccessorCase{"OnlyAScreenShareIsNoVideo",
                     {{"TR_screen", VIDEO, SCREEN_SHARE}},
                     {"", "TR_screen", "", "", "TR_screen", "", false, false}},
        // The first camera in the participant's order is taken, muted or not.
        AccessorCase{"TwoCamerasTheFirstListedWins",
                     {{"TR_a", VIDEO, CAMERA, true, true}, {"TR_b", VIDEO, CAMERA}},
                     {"TR_a", "", "", "", "", "", false, false}},
        AccessorCase{"ScreenShareAudioIsAnAudioPublication",
                     {{"TR_sa", AUDIO, SCREEN_SHARE_AUDIO}},
                     {"", "", "TR_sa", "", "", "TR_sa", false, true}},
        AccessorCase{"MutedAudioHasAPublicationButNoTrack",
                     {{"TR_mic", AUDIO, MICROPHONE, true, true}},
                     {"", "", "TR_mic", "", "", "", false, false}},
        // Audio does not ask for the subscription.
        AccessorCase{"AudioNotAllowedStillPlays",
                     {{"TR_mic", AUDIO, MICROPHONE, true, false, false}},
                     {"", "", "TR_mic", "", "", "TR_mic", false, true}}),
    [](const ::testing::TestParamInfo<AccessorCase>& info) { return info.param.name; });

// Records the wrapper's will-change signals and whether each came on the main queue.
struct SignalRecorder {
    // The sink captures this, and the mutex member rules out copying or moving the recorder, so
    // the pointer stays valid for its lifetime. onSignal runs while the mutex is held, so it must
    // not call count(), which would lock the same non-recursive mutex again.
    explicit SignalRecorder(platform::combine::ObservableObject& object, std::function<void()> onSignal = nullptr)
        : subscription(object.objectWillChange().sink([this, onSignal] {
              std::lock_guard lock(mutex);
              ++signals;
              if (!DispatchQueue::main()->isCurrent()) ++offMain;
              if (onSignal) onSignal();
          })) {}
    int count() {
        std::lock_guard lock(mutex);
        return signals;
    }
    std::mutex mutex;
    int signals = 0;
    int offMain = 0;
    // Must stay the last member: the sink uses the mutex and the counters, which are therefore
    // built before the subscription and destroyed after it.
    platform::combine::AnyCancellable subscription;
};

class ObservableParticipantEventsTest : public ::testing::Test {
protected:
    void TearDown() override { DispatchQueue::waitUntilIdle(10); }
    void settle() { ASSERT_TRUE(DispatchQueue::waitUntilIdle(10)); }
    std::shared_ptr<Room> room = Room::make();
};

TEST_F(ObservableParticipantEventsTest, EachSpeakingAndQualityChangeGivesOneSignalOnTheMainQueue) {
    auto participant = RemoteParticipant::make("PA_remote", std::nullopt, room);
    auto wrapper = ObservableParticipant::make(participant);
    // Subscribes once the wrapper exists, so the counts below start from zero for the changes made
    // here.
    SignalRecorder recorder(*wrapper);
    LogCapture logs(LogLevel::debug);

    // The loop does not wait between the changes, so three signals for three values show that they
    // are not merged into one.
    for (bool speaking : {true, false, true}) {
        ParticipantInternals::state(*participant).mutate([&](Participant::State& s) { s.isSpeaking = speaking; });
    }
    settle();
    EXPECT_EQ(recorder.count(), 3);
    EXPECT_TRUE(wrapper->isSpeaking());
    // Speaking changes signal without writing a wrapper line to the log, unlike the track events
    // in the next test.
    EXPECT_FALSE(logs.contains("ObservableParticipant."));

    ParticipantInternals::state(*participant).mutate([](Participant::State& s) { s.connectionQuality = ConnectionQuality::excellent; });
    settle();
    EXPECT_EQ(recorder.count(), 4);
    EXPECT_EQ(wrapper->connectionQuality(), ConnectionQuality::excellent);

    // Metadata is none of the wrapper's events.
    ParticipantInternals::state(*participant).mutate([](Participant::State& s) { s.metadata = "away"; });
    settle();
    // Still 4, being three speaking changes and one quality change; the metadata change added
    // nothing.
    EXPECT_EQ(recorder.count(), 4);
    EXPECT_EQ(recorder.offMain, 0);
}

TEST_F(ObservableParticipantEventsTest, TrackEventsLogTheirLineBeforeTheirSignal) {
    auto participant = RemoteParticipant::make("PA_remote", std::nullopt, room);
    auto wrapper = ObservableParticipant::make(participant);
    LogCapture logs(LogLevel::debug);
    std::atomic<int> signalsAfterLine{0};
    // The log line carries the wrapper's hash as a signed 64-bit number after the method name, so
    // the expected text has to be built from this very wrapper.
    const std::string prefix = "ObservableParticipant.participant(_:didSubscribe:track:) " +
                               std::to_string(static_cast<int64_t>(wrapper->hashValue()));
    // Looks for the line from inside the signal, so it is counted only if it was logged first; a
    // search after settle could not prove the order. The callback refers to logs, prefix and
    // signalsAfterLine, so the recorder is declared after them and destroyed before them.
    SignalRecorder recorder(*wrapper, [&] {
        if (logs.contains(prefix + " didSubscribe remoteTrack: Optional(\"TR_v\")")) ++signalsAfterLine;
    });

    TrackInfo info;
    info.set_sid("TR_v");
    info.set_type(VIDEO);
    auto track = makeVideoTrack(Track::Source::camera);
    TrackInternals::setSid(*track, "TR_v");
    auto publication = RemoteTrackPublication::make(info, nullptr, participant);
    // Calls the wrapper's event method directly, so no subscription has to take place on the
    // participant.
    wrapper->participantDidSubscribe(*participant, publication, track);
    settle();
    EXPECT_EQ(signalsAfterLine.load(), 1);

    // The publication still has the sid TR_v, so the nil in the log shows that the line takes its
    // sid from the track.
    auto unnamed = makeVideoTrack(Track::Source::camera);
    wrapper->participantDidUnsubscribePublication(*participant, publication, unnamed);
    wrapper->participantPublicationDidUpdateCanSubscribe(*participant, publication, false);
    wrapper->participantPublicationDidUpdateMuted(*participant, publication, true);
    settle();
    EXPECT_TRUE(logs.contains(" didUnsubscribe remoteTrack: nil"));
    EXPECT_TRUE(logs.contains(" didUpdate allowed: false"));
    EXPECT_TRUE(logs.contains(" didUpdate muted: true"));
    // One signal for the subscription and one for each of the three later calls, 1 + 3 = 4.
    EXPECT_EQ(recorder.count(), 4);
    EXPECT_EQ(recorder.offMain, 0);
}

TEST_F(ObservableParticipantEventsTest, WrappersOfOneParticipantAreEqualAndTellLocalFromRemote) {
    auto remote = RemoteParticipant::make("PA_remote", std::nullopt, room);
    auto local = LocalParticipant::make("PA_local", "carol", "Carol", room);
    auto a = ObservableParticipant::make(remote);
    auto b = ObservableParticipant::make(remote);
    auto l = ObservableParticipant::make(local);
    // The pointers differ while the wrappers they point to are equal, so comparing pointers does
    // not tell whether two wrappers stand for the same participant. Equal wrappers must also hash
    // alike to serve as keys in hashed containers.
    EXPECT_NE(a, b);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(*a == *l);
    EXPECT_EQ(std::hash<ObservableParticipant>{}(*a), std::hash<ObservableParticipant>{}(*b));
    EXPECT_EQ(a->id(), "PA_remote");
    EXPECT_EQ(a->asRemote(), remote);
    // The cast that doesn't fit answers null instead of failing, so a caller can use it to ask
    // which kind of participant is wrapped.
    EXPECT_EQ(a->asLocal(), nullptr);
    EXPECT_EQ(l->asLocal(), local);
    EXPECT_EQ(l->asRemote(), nullptr);
    EXPECT_EQ(l->identity(), "carol");
}

TEST_F(ObservableParticipantEventsTest, AWrapperTheHostDropsIsForgottenByTheParticipant) {
    auto participant = RemoteParticipant::make("PA_remote", std::nullopt, room);
    std::weak_ptr<ObservableParticipant> weak;
    {
        // The inner scope ends the test's only strong reference; a participant that held its
        // wrapper strongly would keep weak from expiring.
        auto wrapper = ObservableParticipant::make(participant);
        weak = wrapper;
        // A queued signal keeps it until it has been sent.
        ParticipantInternals::state(*participant).mutate([](Participant::State& s) { s.isSpeaking = true; });
        // Draining inside the scope leaves the expiry check below to depend on the participant
        // alone.
        settle();
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace pelorix::sdk
