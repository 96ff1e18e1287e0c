// The awaitable forms of tracks and of the camera capturer: each runs the promise form (the concrete
// class's override), resumes the caller on the object's own queue with the result, and throws the
// promise's error there.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Capturers/CameraCapturer.h"
#include "Pelorix/Track/Capturers/InAppScreenCapturer.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"
#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/avfoundation/ScopedAVCaptureDeviceCatalog.h"
#include "platform/replaykit/RPScreenRecorder.h"

namespace pelorix::sdk {
namespace {

using platform::avfoundation::AVCaptureDevice;
using platform::avfoundation::AVCaptureDeviceFormat;
using platform::avfoundation::ScopedAVCaptureDeviceCatalog;
using platform::replaykit::RPScreenRecorder;
using Position = platform::avfoundation::AVCaptureDevicePosition;

constexpr double kWait = 10;

// Answers for the calling thread, so it must run right after a co_await, before the coroutine
// suspends again.
std::string where(const QueuePtr& queue) { return queue->isCurrent() ? "queue" : "elsewhere"; }
std::string yesNo(bool value) { return value ? "true" : "false"; }

// Starts, mutes, unmutes and stops a local track through the awaitable forms; answers what each step
// gave and where it resumed.
template <class LocalTrackType>
Promise<std::string> awaitLocalTrackRound(std::shared_ptr<LocalTrackType> track) {
    std::string trace;
    // The coroutine holds its own shared_ptr to the track, so the track and its queue last through
    // each suspension.
    const auto& q = track->queue();
    bool started = co_await track->startAwaitable();
    trace += "start:" + yesNo(started) + ":" + where(q);
    // Starting a track that already runs is no error: it resumes normally with false, which is the
    // "again:false" in the expected trace.
    started = co_await track->startAwaitable();
    trace += " again:" + yesNo(started) + ":" + where(q);
    co_await track->muteAwaitable();
    // data() gives the string a plain character pointer to append, so the state's text has to be
    // null-terminated.
    trace += " mute:" + yesNo(track->muted()) + ":" + toString(track->trackState()).data() + ":" + where(q);
    co_await track->muteAwaitable();  // already muted: nothing to do
    trace += " again:" + where(q);
    co_await track->unmuteAwaitable();
    trace += " unmute:" + yesNo(track->muted()) + ":" + toString(track->trackState()).data() + ":" + where(q);
    // The unmute above has started the track again, so there is something to stop and the result
    // is true.
    bool stopped = co_await track->stopAwaitable();
    trace += " stop:" + yesNo(stopped) + ":" + where(q);
    co_return trace;
}

TEST(AwaitableTrackFormsTest, LocalTracksResumeOnTheirQueueWithEachResult) {
    // Audio and video must give the same trace, so one string serves both. Muting also stops the
    // track and unmuting starts it, hence "true:stopped" and then "false:started".
    const std::string expected =
        "start:true:queue again:false:queue mute:true:stopped:queue again:queue unmute:false:started:queue "
        "stop:true:queue";
    auto video = LocalVideoTrack::createBufferTrack("buffer", Track::Source::camera,
                                                    BufferCaptureOptions(Dimensions(640, 480), 15));
    EXPECT_EQ(awaitLocalTrackRound(video).wait(kWait), expected);
    EXPECT_EQ(video->capturer()->captureState(), VideoCapturerState::stopped) << "the override reached the capturer";

    auto audio = LocalAudioTrack::createTrack("microphone");
    EXPECT_EQ(awaitLocalTrackRound(audio).wait(kWait), expected);
}

// Awaits the start and the unmute of a track whose capture cannot start.
Promise<std::string> awaitFailingStart(std::shared_ptr<LocalVideoTrack> track) {
    std::string trace;
    const auto& q = track->queue();
    try {
        co_await track->startAwaitable();
        // A missing exception is written into the trace, so it shows up as a mismatch in the test
        // instead of passing unnoticed.
        trace += "start:no error";
    } catch (const std::runtime_error& e) {
        trace += std::string("start:") + e.what() + ":" + where(q);
    }
    // Puts the track into the muted state directly, since its capture never started; the unmute
    // below then has to try the capture again and meets the same error.
    TrackInternals::set(*track, true, false, false);
    try {
        co_await track->unmuteAwaitable();
        trace += " unmute:no error";
    } catch (const std::runtime_error& e) {
        // Reading muted() inside the handler shows that a failed unmute leaves the track muted.
        trace += std::string(" unmute:") + e.what() + ":" + where(q) + ":muted " + yesNo(track->muted());
    }
    co_return trace;
}

TEST(AwaitableTrackFormsTest, CaptureFailuresAreThrownOnTheTracksQueue) {
    auto& recorder = RPScreenRecorder::shared();
    // The recorder is a shared object and keeps this error until it is replaced, so the one
    // setting fails both the start and the unmute.
    recorder.setStartError(std::make_exception_ptr(std::runtime_error("recording not allowed")));
    auto track = LocalVideoTrack::createInAppScreenShareTrack("screen", ScreenShareCaptureOptions());
    const auto trace = awaitFailingStart(track).wait(kWait);
    // Cleared only after wait() has returned, when both attempts are over, and before the check,
    // so that later tests don't inherit the error.
    recorder.setStartError(nullptr);
    EXPECT_EQ(trace, "start:recording not allowed:queue unmute:recording not allowed:queue:muted true");
}

// Builds a fake camera whose ID follows from its position, so a front and a back camera in one
// catalog stay distinct. Any other position, such as unspecified, gives "test.external".
std::shared_ptr<AVCaptureDevice> camera(Position position) {
    AVCaptureDevice::Properties p;
    p.uniqueID = position == Position::front ? "test.front" : position == Position::back ? "test.back" : "test.external";
    p.localizedName = p.uniqueID;
    p.position = position;
    p.formats = {AVCaptureDeviceFormat::create(1280, 720, {{1, 30}})};
    return AVCaptureDevice::create(std::move(p));
}

// Switches and sets the camera position through the awaitable forms.
Promise<std::string> awaitCameraMoves(std::shared_ptr<CameraCapturer> capturer) {
    std::string trace;
    const auto& q = capturer->queue();
    // Captures by reference and asks the capturer anew at each call, so each trace entry shows the
    // position after the step just awaited. "none" covers whatever is neither front nor back.
    auto position = [&] { return capturer->position() == Position::front ? "front" : capturer->position() == Position::back ? "back" : "none"; };
    bool done = co_await capturer->setCameraPositionAwaitable(Position::back);
    trace += "set:" + yesNo(done) + ":" + position() + ":" + where(q);
    done = co_await capturer->switchCameraPositionAwaitable();
    trace += " switch:" + yesNo(done) + ":" + position() + ":" + where(q);
    // A second switch proves that the call toggles: from back it goes to front, and from front to
    // back again.
    done = co_await capturer->switchCameraPositionAwaitable();
    trace += " switch:" + yesNo(done) + ":" + position() + ":" + where(q);
    co_return trace;
}

Promise<std::string> awaitSwitchWithoutPosition(std::shared_ptr<CameraCapturer> capturer) {
    // startCapture() is the promise form, so the queue to resume on is named here. The capture
    // runs before the switch, which then fails because of the camera's position and not because
    // nothing was started.
    co_await capturer->startCapture().resumeOn(capturer->queue());
    try {
        co_await capturer->switchCameraPositionAwaitable();
        co_return std::string("no error");
    } catch (const TrackError& e) {
        co_return std::string(e.what()) + ":" + where(capturer->queue());
    }
}

TEST(AwaitableTrackFormsTest, CameraSwitchAndSetPositionResumeOnTheCapturersQueue) {
    {
        // The inner block ends this catalog's scope before the next one is installed, so the
        // second half sees only the camera without a position.
        ScopedAVCaptureDeviceCatalog catalog({camera(Position::front), camera(Position::back)});
        auto capturer = std::make_shared<CameraCapturer>(WebRTCFactory::createVideoSource(false), CameraCaptureOptions());
        EXPECT_EQ(awaitCameraMoves(capturer).wait(kWait), "set:true:back:queue switch:true:front:queue switch:true:back:queue");
        // The moves are also written to the options, which end at back like the last switch.
        EXPECT_EQ(capturer->options().position(), Position::back);
        // Stopped while the catalog that supplied its cameras is still in place.
        capturer->stopCapture().wait(kWait);
    }
    // With a camera that is neither front nor back there is no opposite side to switch to, so the
    // switch throws a state error, caught on the capturer's queue.
    ScopedAVCaptureDeviceCatalog catalog({camera(Position::unspecified)});
    auto capturer = std::make_shared<CameraCapturer>(WebRTCFactory::createVideoSource(false), CameraCaptureOptions());
    EXPECT_EQ(awaitSwitchWithoutPosition(capturer).wait(kWait), "TrackError.state Camera position unknown:queue");
    capturer->stopCapture().wait(kWait);
}

}  // namespace
}  // namespace pelorix::sdk
