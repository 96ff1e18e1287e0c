#pragma once
// Camera, app-supplied buffers, the in-app screen or the broadcast extension, fed into a WebRTC video
// source by a VideoCapturer. Starting and stopping the track starts and stops its capturer (every
// call reaches the capturer). A capturer that fails to start rejects start() (and with it an
// unmute) with its error and leaves the track stopped. capturer/videoSource may be read and
// written from any thread.

#include <memory>
#include <mutex>
#include <string>

#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoTrack.h"
#include "Pelorix/Types/Options/BufferCaptureOptions.h"
#include "Pelorix/Types/Options/CameraCaptureOptions.h"
#include "Pelorix/Types/Options/ScreenShareCaptureOptions.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCMediaSource.h"

namespace pelorix::sdk {

class LocalVideoTrack : public Track, public LocalTrack, public VideoTrack {
public:
    // Makes the enabled WebRTC video track of `videoSource` (blocks on the WebRTC queue; not
    // callable from it). Nothing is started.
    LocalVideoTrack(std::string name, Source source, std::shared_ptr<VideoCapturer> capturer,
                    std::shared_ptr<platform::webrtc::RTCVideoSource> videoSource);

    // Factories (block on the WebRTC queue; not callable from it). Nothing is started.
    // Camera track: source camera, name "camera" and CameraCaptureOptions() when not given.
    static std::shared_ptr<LocalVideoTrack> createCameraTrack(const std::optional<std::string>& name = std::nullopt,
                                                              const std::optional<CameraCaptureOptions>& options = std::nullopt);
    static std::shared_ptr<LocalVideoTrack> createBufferTrack(const std::string& name, Source source,
                                                              const BufferCaptureOptions& options);
    // In-app screen share: source screenShareVideo, the recorder's frames sized by the options.
    static std::shared_ptr<LocalVideoTrack> createInAppScreenShareTrack(const std::string& name,
                                                                        const ScreenShareCaptureOptions& options);

    std::shared_ptr<VideoCapturer> capturer() const;
    void setCapturer(std::shared_ptr<VideoCapturer> capturer);
    std::shared_ptr<platform::webrtc::RTCVideoSource> videoSource() const;
    void setVideoSource(std::shared_ptr<platform::webrtc::RTCVideoSource> videoSource);

    Promise<bool> start() override;
    Promise<bool> stop() override;
    // Camera tracks only: takes the options into the camera capturer and restarts its capture
    // (answers the start's value); fails with TrackError.state "Must be an CameraCapturer" otherwise.
    Promise<bool> restartTrack(const CameraCaptureOptions& options);

    std::optional<PublishOptions> publishOptions() const override { return publishOptionsValue(); }
    Promise<void> mute() override { return _mute(); }
    Promise<void> unmute() override { return _unmute(); }
    // Awaitable forms: return when mute()/unmute() has finished, or throw its error; the caller
    // resumes on the track's queue.
    auto muteAwaitable() { return mute().resumeOn(queue()); }
    auto unmuteAwaitable() { return unmute().resumeOn(queue()); }

    void add(const std::shared_ptr<VideoRenderer>& videoRenderer) override { _add(videoRenderer); }
    void remove(const std::shared_ptr<VideoRenderer>& videoRenderer) override { _remove(videoRenderer); }
    using Track::add;
    using Track::remove;

private:
    mutable platform::Mutex fieldsMutex_;
    std::shared_ptr<VideoCapturer> capturer_ GUARDED_BY(fieldsMutex_);
    std::shared_ptr<platform::webrtc::RTCVideoSource> videoSource_ GUARDED_BY(fieldsMutex_);
};

}  // namespace pelorix::sdk
