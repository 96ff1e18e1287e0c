#pragma once
// What a picture-in-picture controller over a sample-buffer layer asks of the app about playback.
// The controller calls these on the thread of the operation that needs the answer (the caller of
// startPictureInPicture(), or of the system's actions below).

#include <functional>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CMTime.h"

namespace platform::avkit {

class AVPictureInPictureController;

class AVPictureInPictureSampleBufferPlaybackDelegate {
public:
    virtual ~AVPictureInPictureSampleBufferPlaybackDelegate() = default;
    // The user pressed play or pause in the window.
    virtual void pictureInPictureControllerSetPlaying(AVPictureInPictureController& controller, bool playing) = 0;
    // The playable range the window's controls show.
    virtual media::CMTimeRange pictureInPictureControllerTimeRangeForPlayback(AVPictureInPictureController& controller) = 0;
    virtual bool pictureInPictureControllerIsPlaybackPaused(AVPictureInPictureController& controller) = 0;
    // The window now shows the video at this size in pixels.
    virtual void pictureInPictureControllerDidTransitionToRenderSize(AVPictureInPictureController& controller,
                                                                     media::CMVideoDimensions newRenderSize) = 0;
    // The user asked to skip; the app calls the completion once done.
    virtual void pictureInPictureControllerSkipByInterval(AVPictureInPictureController& controller,
                                                          media::CMTime skipInterval,
                                                          std::function<void()> completionHandler) = 0;
};

}  // namespace platform::avkit
