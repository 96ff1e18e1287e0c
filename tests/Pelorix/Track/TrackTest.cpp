// The track state machine: start/stop/enable chains, publish state, the mute chains and their
// events, the setters' change rules, renderers, ids and text forms.

#include <gtest/gtest.h>

#include <regex>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteAudioTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"
#include "TrackTestSupport.h"
#include "platform/webrtc/RTCVideoContentHint.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRenderer;
using testing::RecordingTrackDelegate;
using testing::TrackEvent;

// Runs after every notification the track has queued so far.
void flushNotifications(Track& track) {
    // The empty block is queued behind the notifications already waiting, and sync returns once it
    // has run. A test can then assert that no event came, which waitForCount cannot show because
    // it only waits for arrivals.
    TrackInternals::delegates(track).multicastQueue()->sync([] {});
}

// The media track comes from a locally made source, so no room or connection is needed. The name
// "remote" is the one description() prints in the first test.
std::shared_ptr<RemoteVideoTrack> makeRemoteVideoTrack() {
    auto source = WebRTCFactory::createVideoSource(false);
    return std::make_shared<RemoteVideoTrack>("remote", Track::Source::camera, WebRTCFactory::createVideoTrack(source));
}

std::shared_ptr<RemoteAudioTrack> makeRemoteAudioTrack() {
    auto source = WebRTCFactory::createAudioSource(std::nullopt);
    return std::make_shared<RemoteAudioTrack>("remote", Track::Source::microphone, WebRTCFactory::createAudioTrack(source));
}

// A buffer track has a real capturer whose state can be checked, and its start succeeds here
// without a capture device. The screen share source matters only to the content hint, not to the
// state tests.
std::shared_ptr<LocalVideoTrack> makeLocalVideoTrack() {
    return LocalVideoTrack::createBufferTrack("screen", Track::Source::screenShareVideo,
                                              BufferCaptureOptions(Dimensions::h720_169, 30));
}

// A capturer whose device refuses to start: the base step runs, then the start fails and the
// capture state goes back to stopped (as the camera capturer does).
class RefusingCapturer : public VideoCapturer {
public:
    RefusingCapturer() : VideoCapturer({}) {}
    Promise<bool> startCapture() override {
        // shared_from_this needs the capturer to be owned by a shared_ptr, so tests create it with
        // make_shared. The captured self keeps it alive until the continuation has run on its
        // queue.
        auto self = std::static_pointer_cast<RefusingCapturer>(shared_from_this());
        return VideoCapturer::startCapture().then(queue(), [self](bool changed) -> Promise<bool> {
            ++self->attempts;
            // The base step answered that the state did not change, so this call started nothing
            // and has nothing to revert. It fulfils with false instead of failing.
            if (!changed) return Promise<bool>::fulfilled(false);
            // The revert comes before the rejection, so a caller that sees the error already finds
            // the capture stopped. If the state stayed started, a later attempt would find no
            // change and take the branch above instead of failing.
            self->revertFailedStart();
            return Promise<bool>::rejected(TrackError::capturer("No camera video capture devices available"));
        });
    }
    // Atomic because the continuation increments it on the capturer's queue while the test thread
    // reads it.
    std::atomic<int> attempts{0};
};

TEST(TrackTest, NewTrackIsStoppedUnpublishedUnmutedAndHasANumericId) {
    auto track = makeRemoteVideoTrack();
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_EQ(track->publishState(), Track::PublishState::unpublished);
    EXPECT_FALSE(track->muted());
    EXPECT_FALSE(track->sid());
    EXPECT_FALSE(track->dimensions());
    EXPECT_FALSE(track->videoFrame());
    EXPECT_FALSE(track->stats());
    EXPECT_EQ(track->kind(), Track::Kind::video);
    // Before a sid is set the id ends in a number the test cannot predict, so only its shape is
    // matched. Setting "TR_1" replaces that number, which means an id read earlier no longer
    // equals the track's id afterwards.
    EXPECT_TRUE(std::regex_match(track->id(), std::regex("RemoteVideoTrack-[0-9]+"))) << track->id();
    EXPECT_EQ(track->description(), "RemoteVideoTrack(sid: nil, name: remote, source: camera)");
    TrackInternals::setSid(*track, "TR_1");
    EXPECT_EQ(track->id(), "RemoteVideoTrack-TR_1");
    EXPECT_EQ(track->description(), "RemoteVideoTrack(sid: TR_1, name: remote, source: camera)");
}

TEST(TrackTest, RawValuesOutsideTheCasesGiveNothing) {
    // Raw value 2 is the explicit case none, a real value, while 3 gives an empty optional. The
    // two must not be confused. The -1 below checks the lower bound as well.
    EXPECT_EQ(Track::kindFromRawValue(2), Track::Kind::none);
    EXPECT_FALSE(Track::kindFromRawValue(3));
    EXPECT_EQ(Track::sourceFromRawValue(4), Track::Source::screenShareAudio);
    EXPECT_FALSE(Track::sourceFromRawValue(-1));
    EXPECT_FALSE(Track::trackStateFromRawValue(2));
}

TEST(TrackTest, StartAndStopAnswerWhetherTheyChangedTheStateAndRemoteTracksFollowWithEnabled) {
    auto track = makeRemoteVideoTrack();
    // A new track is already stopped, so this stop changes nothing and answers false.
    EXPECT_FALSE(track->stop().wait(5));
    // Disabled by hand so that the check after start shows that start itself enabled the media
    // track.
    track->mediaTrack()->setIsEnabled(false);
    EXPECT_TRUE(track->start().wait(5));
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    EXPECT_TRUE(track->mediaTrack()->isEnabled());

    track->mediaTrack()->setIsEnabled(false);  // started, but its media track was disabled meanwhile
    // The answer and the enabling are separate: the state was already started, so the answer is
    // false, yet the media track is enabled again. The second stop below does the same in the
    // other direction.
    EXPECT_FALSE(track->start().wait(5));
    EXPECT_TRUE(track->mediaTrack()->isEnabled()) << "a started remote track always ends enabled";

    EXPECT_TRUE(track->stop().wait(5));
    EXPECT_FALSE(track->mediaTrack()->isEnabled());
    track->mediaTrack()->setIsEnabled(true);
    EXPECT_FALSE(track->stop().wait(5));
    EXPECT_FALSE(track->mediaTrack()->isEnabled());
}

TEST(TrackTest, PublishStateChangesOnlyForLocalTracks) {
    auto remote = makeRemoteVideoTrack();
    // Publishing a remote track is not an error: the promise fulfils with false and the state
    // stays unpublished. On a local track false means the state was already the one asked for.
    EXPECT_FALSE(remote->onPublish().wait(5));
    EXPECT_EQ(remote->publishState(), Track::PublishState::unpublished);

    auto local = makeLocalVideoTrack();
    EXPECT_TRUE(local->onPublish().wait(5));
    EXPECT_FALSE(local->onPublish().wait(5));
    EXPECT_EQ(local->publishState(), Track::PublishState::published);
    EXPECT_TRUE(local->onUnpublish().wait(5));
    EXPECT_FALSE(local->onUnpublish().wait(5));
}

TEST(TrackTest, MuteDisablesStopsAndMarksMutedWithOneEventAndUnmuteIsTheMirror) {
    auto track = makeLocalVideoTrack();
    auto observer = std::make_shared<RecordingTrackDelegate>();
    track->add(observer);
    EXPECT_TRUE(track->start().wait(5));
    EXPECT_EQ(track->capturer()->captureState(), VideoCapturerState::started);
    auto frame = platform::webrtc::RTCVideoFrame(platform::webrtc::RTCI420Buffer::create(16, 16),
                                                 platform::webrtc::RTCVideoRotation::rotation0, 1);
    // The frame is put in by hand so that the check after mute shows a frame being cleared, not
    // one that was never there.
    TrackInternals::set(*track, std::optional(frame));
    ASSERT_TRUE(track->videoFrame());

    track->mute().wait(5);
    EXPECT_TRUE(track->muted());
    EXPECT_FALSE(track->mediaTrack()->isEnabled());
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_EQ(track->capturer()->captureState(), VideoCapturerState::stopped);
    EXPECT_FALSE(track->videoFrame()) << "a muted track keeps no frame";

    // An event from this second mute would be queued between the two expected ones and break the
    // comparison at the end, so no separate flush is needed.
    track->mute().wait(5);  // already muted: nothing happens
    track->unmute().wait(5);
    EXPECT_FALSE(track->muted());
    EXPECT_TRUE(track->mediaTrack()->isEnabled());
    EXPECT_EQ(track->trackState(), Track::TrackState::started);
    EXPECT_EQ(track->capturer()->captureState(), VideoCapturerState::started);

    // The last field of both events is true: mute() and unmute() ask for the change to be
    // signalled, unlike the direct setter calls in later tests that pass false.
    auto events = observer->waitForCount(2);
    EXPECT_EQ(events, (std::vector<TrackEvent>{{"muted", std::nullopt, true, true}, {"muted", std::nullopt, false, true}}));
}

// Mutes and unmutes asked back to back, before the one before has finished: the track ends as the
// last one asked, every time, and each change it made was heard.
TEST(TrackTest, MutesAndUnmutesAskedBackToBackEndAsTheLastOne) {
    struct Case {
        const char* name;
        // The track starts out unmuted, so a leading false asks for the state it already has. That
        // request must not swallow the mute that follows it.
        std::vector<bool> asks;  // true: mute
    };
    const std::vector<Case> cases = {
        {"mute then unmute", {true, false}},
        {"unmute of an unmuted track then mute", {false, true}},
        {"mute, unmute, mute", {true, false, true}},
        {"alternating, ending unmuted", {true, false, true, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto track = makeLocalVideoTrack();
        track->start().wait(5);
        std::vector<Promise<void>> asked;
        // All requests are made before any wait. Waiting inside this loop would finish each one
        // before the next began, and the overlap under test would be gone.
        for (bool mute : c.asks) asked.push_back(mute ? track->mute() : track->unmute());
        for (auto& promise : asked) promise.wait(5);
        const bool last = c.asks.back();
        EXPECT_EQ(track->muted(), last);
        EXPECT_EQ(track->mediaTrack()->isEnabled(), !last);
        EXPECT_EQ(track->trackState(), last ? Track::TrackState::stopped : Track::TrackState::started);
        // mutedWanted is the state last asked for, kept apart from muted(), the state reached.
        // Once every request has settled the two must agree.
        EXPECT_EQ(TrackInternals::mutedWanted(*track), last);
    }
}

// A track published again announces its state once more to observers made since (its new
// publication), muted or not; a muted one stops again when something started it meanwhile.
TEST(TrackTest, ReassertingTheMuteTellsTheObserversAgain) {
    for (bool muted : {true, false}) {
        SCOPED_TRACE(muted ? "muted" : "unmuted");
        auto track = makeLocalVideoTrack();
        track->start().wait(5);
        if (muted) track->mute().wait(5);
        // For the muted case this leaves a track that is muted but started, which reassertMuted
        // has to stop again. For the unmuted case the track is already started and nothing
        // changes.
        track->start().wait(5);  // as a publish does
        // The observer joins after the mute, so the single event expected below is the one from
        // reassertMuted. It is raised although the muted value stays the same, where the plain
        // setter would be silent.
        auto observer = std::make_shared<RecordingTrackDelegate>();
        track->add(observer);
        TrackInternals::reassertMuted(*track).wait(5);
        EXPECT_EQ(track->muted(), muted);
        EXPECT_EQ(track->trackState(), muted ? Track::TrackState::stopped : Track::TrackState::started);
        auto events = observer->waitForCount(1);
        EXPECT_EQ(events, (std::vector<TrackEvent>{{"muted", std::nullopt, muted, true}}));
    }
}

TEST(TrackTest, MuteOfARemoteTrackDoesNothing) {
    auto track = makeRemoteAudioTrack();
    auto observer = std::make_shared<RecordingTrackDelegate>();
    track->add(observer);
    // The mute chain is called directly through TrackInternals. On a remote track it still
    // fulfils, since a rejection would throw from wait, but it leaves the muted state alone.
    TrackInternals::_mute(*track).wait(5);
    EXPECT_FALSE(track->muted());
    // An event needs both a changed value and the notify flag. This call has the flag but no
    // change; the next has the change but no flag. The next one also shows that a remote track's
    // muted state can be set this way.
    TrackInternals::set(*track, false, true, false);  // a setter call after it flushes nothing either
    TrackInternals::set(*track, true, false, false);
    EXPECT_TRUE(track->muted());
    flushNotifications(*track);
    EXPECT_TRUE(observer->events().empty()) << "neither call may notify";
}

TEST(TrackTest, SetMutedNotifiesOnlyOnAChangeAndWhenAsked) {
    auto track = makeRemoteVideoTrack();
    auto observer = std::make_shared<RecordingTrackDelegate>();
    track->add(observer);
    auto frame = platform::webrtc::RTCVideoFrame(platform::webrtc::RTCI420Buffer::create(16, 16),
                                                 platform::webrtc::RTCVideoRotation::rotation0, 1);
    // The three flags are the new muted value, whether to notify, and the shouldSendSignal passed
    // on to observers.
    TrackInternals::set(*track, false, true, false);  // unchanged: no event
    TrackInternals::set(*track, true, false, true);   // changed without notify: the frame is cleared, no event
    // The track is muted at this point and still accepts a frame. It is set here so that the next
    // call can show that unmuting does not clear it.
    TrackInternals::set(*track, std::optional(frame));
    TrackInternals::set(*track, false, true, false);  // unmuted: one event, the frame is kept
    EXPECT_TRUE(track->videoFrame());
    // Events arrive in order, so one wrongly raised by the first two setter calls would come first
    // and fail this comparison. The final false is the third flag of the unmuting call.
    auto events = observer->waitForCount(1);
    EXPECT_EQ(events, (std::vector<TrackEvent>{{"muted", std::nullopt, false, false}}));
}

TEST(TrackTest, SetDimensionsRaisesAnEventOnlyOnAChangeAndOnlyForVideo) {
    auto track = makeRemoteVideoTrack();
    auto observer = std::make_shared<RecordingTrackDelegate>();
    track->add(observer);
    EXPECT_TRUE(TrackInternals::set(*track, std::optional(Dimensions(640, 360))));
    EXPECT_FALSE(TrackInternals::set(*track, std::optional(Dimensions(640, 360))));
    // Clearing known dimensions counts as a change and raises an event without dimensions.
    // Clearing them again does not, so four calls give two events.
    EXPECT_TRUE(TrackInternals::set(*track, std::optional<Dimensions>()));
    EXPECT_FALSE(TrackInternals::set(*track, std::optional<Dimensions>()));
    auto events = observer->waitForCount(2);
    EXPECT_EQ(events, (std::vector<TrackEvent>{{"dimensions", Dimensions(640, 360)}, {"dimensions", std::nullopt}}));

    auto audio = makeRemoteAudioTrack();
    auto audioObserver = std::make_shared<RecordingTrackDelegate>();
    audio->add(audioObserver);
    // An audio track stores the value and reports the change but raises no event: the dimensions
    // callback takes a VideoTrack, which an audio track cannot supply.
    EXPECT_TRUE(TrackInternals::set(*audio, std::optional(Dimensions(16, 16))));
    EXPECT_EQ(audio->dimensions(), Dimensions(16, 16));
    flushNotifications(*audio);
    EXPECT_TRUE(audioObserver->events().empty());
}

TEST(TrackTest, EqualStatisticsSampleRaisesNothing) {
    auto track = makeRemoteVideoTrack();
    auto observer = std::make_shared<RecordingTrackDelegate>();
    track->add(observer);
    auto stats = TrackStats::from({{"ssrc", "1"}, {"googTrackId", "t"}, {"bytesSent", "10"}}, std::nullopt);
    ASSERT_TRUE(stats);
    TrackInternals::set(*track, *stats);
    // The same sample again is compared by its contents and dropped. The flush then matters:
    // waiting for one event would return before a wrongly raised second one arrived.
    TrackInternals::set(*track, *stats);
    flushNotifications(*track);
    EXPECT_EQ(observer->events().size(), 1u);
}

TEST(TrackTest, RenderersAreRecordedOnlyOnVideoTracks) {
    // Created before the call below so that the logged message falls within its lifetime.
    pelorix::testing::LogCapture logs;
    auto audio = makeRemoteAudioTrack();
    auto renderer = std::make_shared<RecordingRenderer>();
    TrackInternals::_add(*audio, renderer);
    EXPECT_TRUE(audio->videoRenderers().empty());
    EXPECT_TRUE(logs.contains("mediaTrack is not a RTCVideoTrack"));

    auto video = makeRemoteVideoTrack();
    video->add(renderer);
    // Adding the same renderer twice keeps one entry, and adds are not counted: the single remove
    // below leaves the set empty.
    video->add(renderer);
    EXPECT_EQ(video->videoRenderers().size(), 1u);
    video->remove(renderer);
    EXPECT_TRUE(video->videoRenderers().empty());
}

// A shared screen is encoded as screen content (its frames are not dropped after its large key
// frames); a camera or any other source as video.
TEST(TrackTest, OnlyAScreenShareIsEncodedAsDetailedContent) {
    using platform::webrtc::RTCVideoContentHint;
    // The hint follows the source, not the kind of capturer: the first three tracks all use buffer
    // capture with the same options, and only the screen share one gets detailed.
    struct Case {
        std::shared_ptr<LocalVideoTrack> track;
        RTCVideoContentHint expected;
    };
    const BufferCaptureOptions options(Dimensions::h720_169, 30);
    const Case cases[] = {
        {LocalVideoTrack::createBufferTrack("screen", Track::Source::screenShareVideo, options), RTCVideoContentHint::detailed},
        {LocalVideoTrack::createBufferTrack("camera", Track::Source::camera, options), RTCVideoContentHint::none},
        {LocalVideoTrack::createBufferTrack("other", Track::Source::unknown, options), RTCVideoContentHint::none},
        {LocalVideoTrack::createInAppScreenShareTrack("screen_share", ScreenShareCaptureOptions()),
         RTCVideoContentHint::detailed},
    };
    for (const auto& c : cases) {
        auto video = std::dynamic_pointer_cast<platform::webrtc::RTCVideoTrack>(c.track->mediaTrack());
        // Stops the test if the cast gave null, because the next line dereferences the pointer.
        ASSERT_TRUE(video) << c.track->name();
        EXPECT_EQ(platform::webrtc::contentHint(*video), c.expected) << c.track->name();
    }
}

TEST(TrackTest, CaptureThatFailsToStartRejectsStartAndUnmuteAndIsNotReportedStarted) {
    auto capturer = std::make_shared<RefusingCapturer>();
    auto track = std::make_shared<LocalVideoTrack>("camera", Track::Source::camera, capturer,
                                                   WebRTCFactory::createVideoSource(false));
    // wait rethrows the capturer's rejection, so the failure passes through the track's start
    // unchanged in type. Afterwards both the track and its capturer must read stopped.
    EXPECT_THROW(track->start().wait(5), TrackError);
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    EXPECT_EQ(capturer->captureState(), VideoCapturerState::stopped);

    track->mute().wait(5);  // stopping a capture that never ran still mutes
    EXPECT_TRUE(track->muted());
    // Caught by hand instead of with EXPECT_THROW so that the error's kind and text can be
    // checked: unmute must hand on the capturer's own error.
    try {
        track->unmute().wait(5);
        FAIL() << "unmute must fail while the capture cannot start";
    } catch (const TrackError& e) {
        EXPECT_EQ(e.kind(), TrackError::Kind::capturer);
        EXPECT_NE(std::string(e.what()).find("No camera video capture devices available"), std::string::npos);
    }
    EXPECT_TRUE(track->muted()) << "a failed unmute leaves the track muted";
    // The failed start is the first attempt and the failed unmute the second; the mute in between
    // adds none.
    EXPECT_EQ(capturer->attempts.load(), 2) << "every start reaches the device again";
}

TEST(TrackTest, RemoteAudioVolumeIsTheSourceGainOverTen) {
    auto track = makeRemoteAudioTrack();
    track->setVolume(0.5);
    EXPECT_DOUBLE_EQ(track->volume(), 0.5);
    auto audio = std::dynamic_pointer_cast<platform::webrtc::RTCAudioTrack>(track->mediaTrack());
    // The track's scale is a tenth of the source's: 0.5 set on the track is 0.5 x 10 = 5.0 on the
    // source, and volume() reads back 5.0 / 10 = 0.5. Checking both sides catches a factor applied
    // only when writing or only when reading.
    EXPECT_DOUBLE_EQ(audio->source()->volume(), 5.0);
}

TEST(TrackTest, LocalAudioConstraintsFollowTheOptions) {
    const auto defaults = LocalAudioTrack::audioConstraints(AudioCaptureOptions());
    for (const auto* key : {"googEchoCancellation", "googAutoGainControl", "googNoiseSuppression",
                            "googTypingNoiseDetection", "googHighpassFilter"}) {
        // The values are the strings "true" and "false", not booleans. at() throws on a missing
        // key, so a constraint that was left out fails the test too.
        EXPECT_EQ(defaults.optional.at(key), "true") << key;
    }
    EXPECT_EQ(defaults.optional.at("googNoiseSuppression2"), "false");
    EXPECT_EQ(defaults.optional.at("googAutoGainControl2"), "false");
    EXPECT_TRUE(defaults.mandatory.empty());
    // The first option is echo cancellation. Turning it off must change that key alone, so gain
    // control is checked to be still on.
    const auto noEcho = LocalAudioTrack::audioConstraints(AudioCaptureOptions(false));
    EXPECT_EQ(noEcho.optional.at("googEchoCancellation"), "false");
    EXPECT_EQ(noEcho.optional.at("googAutoGainControl"), "true");

    auto track = LocalAudioTrack::createTrack("microphone");
    EXPECT_EQ(track->source(), Track::Source::microphone);
    EXPECT_EQ(track->kind(), Track::Kind::audio);
    // A newly created local track has an enabled media track but is not started; the two states
    // are independent until start or stop is called.
    EXPECT_TRUE(track->mediaTrack()->isEnabled());
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
}

// A stop asked right after mute changes (a room's clean-up after the user's last switch) comes
// after them: the track and its capture end stopped, also when an unmute still under way starts
// them first.
TEST(TrackTest, AStopAskedAfterMuteChangesEndsTheTrackAndItsCaptureStopped) {
    struct Case {
        const char* name;
        // Each list ends in a stop and the track is muted beforehand, so a leading unmute is a
        // real change that starts the capture while the later requests are already waiting.
        std::vector<const char*> asks;  // "mute", "unmute" or "stop", asked back to back
    };
    const std::vector<Case> cases = {
        {"unmute then stop", {"unmute", "stop"}},
        {"mute then stop", {"mute", "stop"}},
        {"unmute, mute, unmute then stop", {"unmute", "mute", "unmute", "stop"}},
        {"unmute, then a mute and a stop", {"unmute", "mute", "stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // How the requests interleave depends on timing, so each case is repeated on a fresh track
        // to give a wrong order more chances to show.
        for (int round = 0; round < 20; ++round) {
            auto track = makeLocalVideoTrack();
            track->start().wait(5);
            track->mute().wait(5);
            std::vector<Promise<void>> asked;
            // Copied into a std::string so that the comparisons below compare text; on const char*
            // they would compare pointers.
            for (const std::string ask : c.asks) {
                if (ask == "stop") {
                    // stop answers a bool while mute and unmute answer nothing. The empty
                    // continuation drops the bool so that all of them fit in one list of promises.
                    asked.push_back(track->stop().then(track->queue(), [](bool) {}));
                } else {
                    asked.push_back(ask == "mute" ? track->mute() : track->unmute());
                }
            }
            for (auto& promise : asked) promise.wait(5);
            ASSERT_EQ(track->trackState(), Track::TrackState::stopped) << "round " << round;
            // Checked separately from the track's state: a late unmute could leave the capturer
            // running behind a track that reads stopped.
            ASSERT_EQ(track->capturer()->captureState(), VideoCapturerState::stopped) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace pelorix::sdk
