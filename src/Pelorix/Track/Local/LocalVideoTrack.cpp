/*
 * Joins a WebRTC video source, the capturer that feeds it and the track that publishes it. The
 * factories create the source first, hand it to a camera, buffer or in-app screen capturer, and
 * give both to the constructor, which makes the media track. Starting and stopping run the base
 * class's state change first and the capturer's work after it, as a chain on the track's queue.
 * The answer passed on is whether the track state changed, not what the capturer returned.
 */
#include "Pelorix/Track/Local/LocalVideoTrack.h"

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Capturers/CameraCapturer.h"
#include "Pelorix/Track/Capturers/InAppScreenCapturer.h"
#include "Pelorix/Types/Errors.h"
#include "platform/webrtc/RTCVideoContentHint.h"

namespace pelorix::sdk {

namespace {
std::shared_ptr<platform::webrtc::RTCVideoTrack> makeEnabledVideoTrack(
    const std::shared_ptr<platform::webrtc::RTCVideoSource>& source, Track::Source trackSource) {
    auto track = WebRTCFactory::createVideoTrack(source);
    track->setIsEnabled(true);
    // A shared screen is encoded as screen content: it keeps its sharpness, and its frames are not
    // dropped for seconds after each large key frame as a camera's would be.
    if (track && trackSource == Track::Source::screenShareVideo) {
        platform::webrtc::setContentHint(*track, platform::webrtc::RTCVideoContentHint::detailed);
    }
    return track;
}
}  // namespace

// The base class is initialised before the members, so the media track is made while videoSource
// still holds its pointer; the move into videoSource_ comes afterwards. Moving it in the base
// initialiser would leave the member empty.
LocalVideoTrack::LocalVideoTrack(std::string name, Source source, std::shared_ptr<VideoCapturer> capturer,
                                 std::shared_ptr<platform::webrtc::RTCVideoSource> videoSource)
    : Track(std::move(name), Kind::video, source, makeEnabledVideoTrack(videoSource, source)),
      capturer_(std::move(capturer)),
      videoSource_(std::move(videoSource)) {}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createCameraTrack(const std::optional<std::string>& name,
                                                                    const std::optional<CameraCaptureOptions>& options) {
    auto videoSource = WebRTCFactory::createVideoSource(false);
    auto capturer = std::make_shared<CameraCapturer>(videoSource, options.value_or(CameraCaptureOptions()));
    return std::make_shared<LocalVideoTrack>(name.value_or(std::string(Track::cameraName)), Source::camera,
                                             std::move(capturer), std::move(videoSource));
}

Promise<bool> LocalVideoTrack::restartTrack(const CameraCaptureOptions& options) {
    // The cast also yields null when there is no capturer, so that case is rejected with the same
    // error as a buffer or screen capturer.
    auto camera = std::dynamic_pointer_cast<CameraCapturer>(capturer());
    if (!camera) return Promise<bool>::rejected(TrackError::state("Must be an CameraCapturer"));
    // The options must be in place before the restart, since the capture is begun anew from them.
    camera->setOptions(options);
    return camera->restartCapture();
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createBufferTrack(const std::string& name, Source source,
                                                                    const BufferCaptureOptions& options) {
    auto videoSource = WebRTCFactory::createVideoSource(true);
    auto capturer = std::make_shared<BufferCapturer>(WebRTCFactory::createVideoCapturer(), videoSource, options);
    return std::make_shared<LocalVideoTrack>(name, source, std::move(capturer), std::move(videoSource));
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createInAppScreenShareTrack(const std::string& name,
                                                                              const ScreenShareCaptureOptions& options) {
    auto videoSource = WebRTCFactory::createVideoSource(true);
    auto capturer = std::make_shared<InAppScreenCapturer>(WebRTCFactory::createVideoCapturer(), videoSource, options);
    return std::make_shared<LocalVideoTrack>(name, Source::screenShareVideo, std::move(capturer), std::move(videoSource));
}

std::shared_ptr<VideoCapturer> LocalVideoTrack::capturer() const {
    // Returns a copy of the pointer, so the caller's capturer stays alive even if another thread
    // replaces it right after the lock is released.
    std::lock_guard lock(fieldsMutex_);
    return capturer_;
}
void LocalVideoTrack::setCapturer(std::shared_ptr<VideoCapturer> capturer) {
    // Swaps the pointer and nothing more: the old capturer is not stopped and the new one is not
    // started here.
    std::lock_guard lock(fieldsMutex_);
    capturer_ = std::move(capturer);
}
std::shared_ptr<platform::webrtc::RTCVideoSource> LocalVideoTrack::videoSource() const {
    std::lock_guard lock(fieldsMutex_);
    return videoSource_;
}
void LocalVideoTrack::setVideoSource(std::shared_ptr<platform::webrtc::RTCVideoSource> videoSource) {
    // The media track made in the constructor keeps the source it was built with; this changes
    // what videoSource() returns.
    std::lock_guard lock(fieldsMutex_);
    videoSource_ = std::move(videoSource);
}

Promise<bool> LocalVideoTrack::start() {
    auto self = std::static_pointer_cast<LocalVideoTrack>(shared_from_this());
    // The capturer is started even when changed is false, so a repeated start still reaches it.
    // The lambda holds self so that the track outlives the chain.
    return Track::start().then(queue(), [self](bool changed) -> Promise<bool> {
        auto capturer = self->capturer();
        if (!capturer) return Promise<bool>::fulfilled(changed);
        // The capturer's own result is dropped in favour of changed. For example, starting a track
        // that is already started answers false even if the capturer reports true.
        return capturer->startCapture()
            .then(self->queue(), [changed](bool) { return changed; })
            .recover(self->queue(), [self, changed](std::exception_ptr error) -> Promise<bool> {
                // A capture that did not start leaves the track stopped, so it is not reported as
                // started and a later start (or unmute) tries the capturer again.
                if (changed) self->revertToStopped();
                // The error is passed on after the state is put back. With changed false the state
                // was already started before this call, so a failure here leaves it as it was.
                return Promise<bool>::rejected(error);
            });
    });
}

Promise<bool> LocalVideoTrack::stop() {
    auto self = std::static_pointer_cast<LocalVideoTrack>(shared_from_this());
    // The state is already stopped when the capturer is asked to stop, so a failing stopCapture
    // rejects the promise but does not bring the started state back. As in start(), the capturer
    // is called whatever changed says.
    return Track::stop().then(queue(), [self](bool changed) -> Promise<bool> {
        auto capturer = self->capturer();
        if (!capturer) return Promise<bool>::fulfilled(changed);
        return capturer->stopCapture().then(self->queue(), [changed](bool) { return changed; });
    });
}

}  // namespace pelorix::sdk
