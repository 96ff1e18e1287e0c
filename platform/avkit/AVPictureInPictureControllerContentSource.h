#pragma once
// What a picture-in-picture window shows: a sample-buffer display layer (held strongly) and the
// app's playback delegate (held weakly). Immutable; safe on any thread.

#include <memory>

#include "platform/avkit/AVPictureInPictureSampleBufferPlaybackDelegate.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"

namespace platform::avkit {

class AVPictureInPictureControllerContentSource {
public:
    AVPictureInPictureControllerContentSource(
        std::shared_ptr<AVSampleBufferDisplayLayer> sampleBufferDisplayLayer,
        std::weak_ptr<AVPictureInPictureSampleBufferPlaybackDelegate> sampleBufferPlaybackDelegate)
        : layer_(std::move(sampleBufferDisplayLayer)), delegate_(std::move(sampleBufferPlaybackDelegate)) {}

    const std::shared_ptr<AVSampleBufferDisplayLayer>& sampleBufferDisplayLayer() const { return layer_; }
    std::shared_ptr<AVPictureInPictureSampleBufferPlaybackDelegate> sampleBufferPlaybackDelegate() const {
        return delegate_.lock();
    }

private:
    std::shared_ptr<AVSampleBufferDisplayLayer> layer_;
    std::weak_ptr<AVPictureInPictureSampleBufferPlaybackDelegate> delegate_;
};

}  // namespace platform::avkit
