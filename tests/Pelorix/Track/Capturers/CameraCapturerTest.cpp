// The camera capturer on the synthetic cameras: the choice of camera, format and frame rate, the
// source's output size, frames reaching a real video source, position switches and start failures.

#include <gtest/gtest.h>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Capturers/CameraCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/TrackTestSupport.h"
#include "Pelorix/Types/Errors.h"
#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/avfoundation/ScopedAVCaptureDeviceCatalog.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using namespace platform::avfoundation;
using platform::webrtc::RTCCameraVideoCapturer;
using testing::CapturerEvent;
using testing::RecordingCapturerDelegate;
using testing::RecordingRenderer;
using Position = AVCaptureDevicePosition;

// Builds synthetic formats and cameras, installs them through a scoped device catalog, and drives
// the camera capturer over them, either through a local video track or directly on a video source.
// The tests that install no catalog of their own run on the default synthetic cameras. A catalog
// has to be in place before the capturer starts, because the start is where camera, format and
// frame rate are picked. Starts, stops and switches return promises, so the tests wait with a
// limit; true or false tells whether anything changed, and a failure is rethrown by the wait.
std::shared_ptr<AVCaptureDeviceFormat> format(int w, int h, double maxFps) {
    return AVCaptureDeviceFormat::create(w, h, {{1, maxFps}});
}

// Without an id, a front camera is named "test.front" and a camera of another position
// "test.back". Pass an id for a camera without a position, or when two cameras share one, or the
// names mislead or collide. The order of the formats matters, since it settles ties between equal
// sizes.
std::shared_ptr<AVCaptureDevice> camera(Position position, std::vector<std::shared_ptr<AVCaptureDeviceFormat>> formats,
                                        std::string id = "") {
    AVCaptureDevice::Properties p;
    p.uniqueID = id.empty() ? (position == Position::front ? "test.front" : "test.back") : id;
    p.localizedName = p.uniqueID;
    p.position = position;
    p.formats = std::move(formats);
    return AVCaptureDevice::create(std::move(p));
}

// A snapshot taken while the camera runs. The format is held as the shared pointer itself, so a
// test can tell two formats of the same size apart.
struct Started {
    std::shared_ptr<AVCaptureDeviceFormat> format;
    int fps;
    std::optional<Dimensions> dimensions;
};

// Starts a camera track with the options on the given cameras and reports what runs.
Started startWith(const CameraCaptureOptions& options) {
    // With no name given the track falls back to its default one, and the catalog installed by the
    // caller supplies the camera.
    auto track = LocalVideoTrack::createCameraTrack(std::nullopt, options);
    auto capturer = std::dynamic_pointer_cast<CameraCapturer>(track->capturer());
    // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
    // function that returns a result.
    EXPECT_TRUE(track->start().wait(10));
    auto native = std::dynamic_pointer_cast<RTCCameraVideoCapturer>(capturer->capturer());
    // Must be read before the stop below, since stopping clears the capturer's dimensions.
    Started started{native->activeFormat(), native->activeFps(), capturer->dimensions()};
    track->stop().wait(10);
    return started;
}

// Runs a table of camera formats and options through a full start and compares the chosen format
// by pointer. That is why the formats are created once up front and shared between the camera
// lists and the expected results.
TEST(CameraCapturerTest, FormatAndFrameRateFollowTheRules) {
    auto f640 = format(640, 480, 30), f720 = format(1280, 720, 30), f1080 = format(1920, 1080, 30),
         f1080x60 = format(1920, 1080, 60), f720b = format(1280, 720, 60);
    // Worked cases: 1000x1000 asks for 1,000,000 pixels, so 1280x720 with 921,600 is too small and
    // 1920x1080 is taken. At 60 fps the 1280x720 format stops at 30, so the 1080 format that
    // reaches 60 wins; where no format reaches 60, the size match stays and the rate drops to 30.
    // A preferred format beats an exact size match, but is ignored when the camera does not list
    // it.
    const struct {
        std::string name;
        std::vector<std::shared_ptr<AVCaptureDeviceFormat>> formats;
        CameraCaptureOptions options;
        std::shared_ptr<AVCaptureDeviceFormat> chosen;
        int fps;
    } cases[] = {
        {"exact size", {f1080, f640, f720}, CameraCaptureOptions(Position::front, nullptr, {1280, 720}, 30), f720, 30},
        {"larger area", {f640, f720, f1080}, CameraCaptureOptions(Position::front, nullptr, {1000, 1000}, 30), f1080, 30},
        {"rate decides", {f640, f720, f1080, f1080x60}, CameraCaptureOptions(Position::front, nullptr, {1280, 720}, 60), f1080x60, 60},
        {"rate clamped", {f640, f720, f1080}, CameraCaptureOptions(Position::front, nullptr, {1280, 720}, 60), f720, 30},
        {"equal area: first reported", {f720b, f720}, CameraCaptureOptions(Position::front, nullptr, {1280, 720}, 24), f720b, 24},
        {"preferred", {f640, f720, f1080}, CameraCaptureOptions(Position::front, f1080, {1280, 720}, 30), f1080, 30},
        {"preferred not offered", {f640, f720}, CameraCaptureOptions(Position::front, f1080x60, {1280, 720}, 30), f720, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the warning of the clamped case from being seen by the
        // cases after it.
        pelorix::testing::LogCapture logs;
        ScopedAVCaptureDeviceCatalog catalog({camera(Position::front, c.formats)});
        auto started = startWith(c.options);
        EXPECT_EQ(started.format, c.chosen);
        EXPECT_EQ(started.fps, c.fps);
        EXPECT_EQ(started.dimensions, c.options.dimensions()) << "the capturer reports the requested size";
        // Comparing the two booleans checks both directions: the warning must appear when the rate
        // is clamped and must be absent in the other cases.
        EXPECT_EQ(logs.contains("is out of range"), c.name == "rate clamped");
    }
}

TEST(CameraCapturerTest, CameraTrackDeliversFramesToItsSourceAtTheRequestedSize) {
    auto track = LocalVideoTrack::createCameraTrack(std::nullopt, CameraCaptureOptions(Position::front, nullptr, {640, 360}, 30));
    EXPECT_EQ(track->name(), "camera");
    EXPECT_EQ(track->source(), Track::Source::camera);
    auto capturer = std::dynamic_pointer_cast<CameraCapturer>(track->capturer());
    // Observer, renderer and size waiter are all attached before the start, so the first events
    // and frames cannot slip past them.
    auto observer = std::make_shared<RecordingCapturerDelegate>();
    capturer->add(observer);
    auto renderer = std::make_shared<RecordingRenderer>();
    track->add(renderer);
    // The last argument builds the error the waiter fails with if no size arrives within the
    // limit, so a silent camera ends the test instead of hanging it.
    auto waiter = capturer->waitForDimensions(capturer->queue(), 10, [] { return TrackError::timedOut("no size"); });

    EXPECT_TRUE(track->start().wait(10));
    EXPECT_EQ(waiter.wait(10), Dimensions(640, 360));
    EXPECT_EQ(capturer->position(), Position::front);
    auto frames = renderer->waitForCount(5);
    ASSERT_GE(frames.size(), 5u) << "the camera delivers frames in real time";
    for (const auto& f : frames) {
        EXPECT_EQ(f.width, 640);
        EXPECT_EQ(f.height, 360) << "the 640x480 format is scaled to the request by the source";
    }
    // The state event comes before the size event. Five frames have arrived by now, yet one size
    // event is expected, because frames of an unchanged size raise no further event.
    auto events = observer->waitForCount(2);
    EXPECT_EQ(events, (std::vector<CapturerEvent>{{"state", std::nullopt, VideoCapturerState::started},
                                                  {"dimensions", Dimensions(640, 360)}}));
    EXPECT_TRUE(track->stop().wait(10));
    // A stop lets go of the device and clears the size, so neither may be left over from the
    // finished capture.
    EXPECT_FALSE(capturer->device());
    EXPECT_FALSE(capturer->dimensions());
    EXPECT_FALSE(capturer->stopCapture().wait(5)) << "a stopped camera is left alone";
}

// Covers the switch from an idle capturer, then front to back and back to front. The default
// camera set must offer both positions, which the assertion on canSwitchPosition guards.
TEST(CameraCapturerTest, SwitchingMovesBetweenFrontAndBackThroughStopAndStart) {
    auto capturer = std::make_shared<CameraCapturer>(WebRTCFactory::createVideoSource(false), CameraCaptureOptions());
    ASSERT_TRUE(CameraCapturer::canSwitchPosition());
    EXPECT_TRUE(capturer->switchCameraPosition().wait(10)) << "before the first start: front, and started";
    EXPECT_EQ(capturer->position(), Position::front);

    // Added after the first start, so the events recorded below belong to the switch alone.
    auto observer = std::make_shared<RecordingCapturerDelegate>();
    capturer->add(observer);
    EXPECT_TRUE(capturer->switchCameraPosition().wait(10));
    EXPECT_EQ(capturer->position(), Position::back);
    // The switch also rewrites the stored options, so they agree with the camera that is running.
    EXPECT_EQ(capturer->options().position(), Position::back);
    auto events = observer->waitForCount(4);
    // Fatal on a wrong count, because the lines below index the first four events.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (CapturerEvent{"state", std::nullopt, VideoCapturerState::stopped}));
    // The size is not compared here: an event carries the size current when it runs, which need
    // not be the one that raised it.
    EXPECT_EQ(events[1].name, "dimensions");
    EXPECT_EQ(events[2], (CapturerEvent{"state", std::nullopt, VideoCapturerState::started}));
    EXPECT_EQ(events[3].name, "dimensions");
    EXPECT_TRUE(capturer->switchCameraPosition().wait(10));
    EXPECT_EQ(capturer->position(), Position::front);
    capturer->stopCapture().wait(10);
}

// The requested position is a preference: with no front camera listed, the back one is used, and
// position() reports the camera in use rather than the one asked for.
TEST(CameraCapturerTest, OnlyABackCameraServesAFrontRequestAndCannotSwitch) {
    ScopedAVCaptureDeviceCatalog catalog({camera(Position::back, {format(1280, 720, 30)})});
    EXPECT_FALSE(CameraCapturer::canSwitchPosition());
    auto capturer = std::make_shared<CameraCapturer>(WebRTCFactory::createVideoSource(false), CameraCaptureOptions());
    EXPECT_TRUE(capturer->startCapture().wait(10));
    EXPECT_EQ(capturer->position(), Position::back);
    capturer->stopCapture().wait(10);
}

// A camera of unspecified position can be started, but it has no opposite to switch to, so the
// switch is rejected with a state error.
TEST(CameraCapturerTest, SwitchWhileTheCameraHasNoPositionFails) {
    // The explicit id is needed because the helper would otherwise name this camera "test.back".
    ScopedAVCaptureDeviceCatalog catalog({camera(Position::unspecified, {format(1280, 720, 30)}, "test.external")});
    auto capturer = std::make_shared<CameraCapturer>(WebRTCFactory::createVideoSource(false), CameraCaptureOptions());
    EXPECT_TRUE(capturer->startCapture().wait(10));
    try {
        capturer->switchCameraPosition().wait(10);
        FAIL() << "must fail";
    } catch (const TrackError& e) {
        EXPECT_EQ(e.kind(), TrackError::Kind::state);
        EXPECT_NE(std::string(e.what()).find("Camera position unknown"), std::string::npos);
    }
    capturer->stopCapture().wait(10);
}

// Walks through three reasons a start can fail: no device, no format that is large enough, and a
// format without frame-rate ranges. In each case the capturer must end up stopped and without a
// device.
TEST(CameraCapturerTest, FailuresRejectTheStartAndLeaveTheCaptureStopped) {
    const auto noRange = AVCaptureDeviceFormat::create(1280, 720, {});
    const struct {
        std::string name;
        std::vector<std::shared_ptr<AVCaptureDevice>> devices;
        // Matched as a substring, since the frame-rate message goes on after this text.
        std::string message;
    } cases[] = {
        {"no camera", {}, "No camera video capture devices available"},
        {"no format large enough", {camera(Position::front, {format(640, 480, 30)})}, "Unable to determine format for camera capturer"},
        {"no frame-rate range", {camera(Position::front, {noRange})}, "Unable to determine supported fps range for format: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAVCaptureDeviceCatalog catalog(c.devices);
        auto capturer = std::make_shared<CameraCapturer>(WebRTCFactory::createVideoSource(false), CameraCaptureOptions());
        for (int attempt = 0; attempt < 2; ++attempt) {  // a second start tries again and fails again
            try {
                capturer->startCapture().wait(10);
                // Records the failure without leaving the test, so the state checks and the
                // remaining cases still run.
                ADD_FAILURE() << "start must fail";
            } catch (const TrackError& e) {
                EXPECT_EQ(e.kind(), TrackError::Kind::capturer);
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            EXPECT_EQ(capturer->captureState(), VideoCapturerState::stopped);
            EXPECT_FALSE(capturer->device());
        }
    }
}

TEST(CameraCapturerTest, CameraThatRefusesToStartMakesUnmuteFailWithItsError) {
    auto front = camera(Position::front, {format(1280, 720, 30)});
    ScopedAVCaptureDeviceCatalog catalog({front});
    // The error is tied to this one device and must come through the capturer and the track
    // unchanged, so the text is compared exactly further down.
    catalog.setStartError(front, std::make_exception_ptr(std::runtime_error("camera in use by another app")));
    auto track = LocalVideoTrack::createCameraTrack();
    EXPECT_THROW(track->start().wait(10), std::runtime_error);
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
    // Muting first gives the unmute below something to undo; that unmute then has to start the
    // camera, which still refuses.
    track->mute().wait(10);
    try {
        track->unmute().wait(10);
        FAIL() << "unmute must fail while the camera refuses";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "camera in use by another app");
    }
    // A failed unmute leaves the track muted, so the same call can be repeated once the camera is
    // available.
    EXPECT_TRUE(track->muted());

    catalog.setStartError(front, nullptr);  // the camera is free again: unmute now works
    track->unmute().wait(10);
    EXPECT_FALSE(track->muted());
    EXPECT_EQ(std::dynamic_pointer_cast<CameraCapturer>(track->capturer())->device(), front);
    track->stop().wait(10);
}

// Restarting with camera options is rejected on a track fed by buffers. On a camera track it
// replaces the stored options and also starts a track that was never started.
TEST(CameraCapturerTest, RestartTrackNeedsACameraAndTakesTheNewOptions) {
    auto buffer = LocalVideoTrack::createBufferTrack("b", Track::Source::screenShareVideo, BufferCaptureOptions({640, 480}, 15));
    try {
        buffer->restartTrack(CameraCaptureOptions()).wait(5);
        FAIL() << "must fail";
    } catch (const TrackError& e) {
        EXPECT_NE(std::string(e.what()).find("Must be an CameraCapturer"), std::string::npos);
    }
    auto track = LocalVideoTrack::createCameraTrack();
    const CameraCaptureOptions back(Position::back, nullptr, {640, 480}, 15);
    EXPECT_TRUE(track->restartTrack(back).wait(10));
    auto capturer = std::dynamic_pointer_cast<CameraCapturer>(track->capturer());
    // Checked on three levels: the stored options, the camera in use and the size reported, so
    // options that are stored but not applied would be noticed.
    EXPECT_EQ(capturer->options(), back);
    EXPECT_EQ(capturer->position(), Position::back);
    EXPECT_EQ(capturer->dimensions(), Dimensions(640, 480));
    capturer->stopCapture().wait(10);
}

TEST(CameraCapturerTest, PositionsPrintAsTheirCases) {
    EXPECT_EQ(toString(Position::front), ".front");
    EXPECT_EQ(toString(Position::back), ".back");
    EXPECT_EQ(toString(Position::unspecified), ".unspecified");
    // The value 7 is outside the named positions, so printing must have a fallback instead of
    // relying on the enum being valid.
    EXPECT_EQ(toString(static_cast<Position>(7)), "unknown");
    // The upper end spans all ranges of the format and is a whole number: of 29.97 and 60.5 the
    // greater counts, and it becomes 60.
    EXPECT_EQ(fpsRange(*AVCaptureDeviceFormat::create(16, 16, {{5.9, 29.97}, {10, 60.5}})), (FpsRange{0, 60}));
}

}  // namespace
}  // namespace pelorix::sdk
