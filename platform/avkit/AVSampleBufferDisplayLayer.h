#pragma once
// A layer that shows the video sample buffers queued on it, as the platform's sample-buffer
// display layer does, headlessly: it keeps the picture it shows now and records every call made on
// it, so that tests can see what a window would have shown.
//
// It has no timebase: each accepted sample is shown at once, as a sample marked display-immediately
// would be. A sample that cannot be shown (no image, or an image format other than NV12 and 32-bit
// BGRA) fails the layer; a failed layer drops what is queued on it until it is flushed. The system
// may also fail it at any time (fail()).
//
// Thread-safe: enqueue, flush, status and the recordings may be used from any thread (samples arrive
// from a render thread while the main thread reads). The CALayer part (sublayers, z-position,
// masks-to-bounds) stays main queue only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/avkit/AVLayerVideoGravity.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/uikit/CALayer.h"
#include "platform/uikit/CGGeometry.h"

namespace platform::uikit {
class UIImage;
}

namespace platform::avkit {

enum class AVQueuedSampleBufferRenderingStatus : int { unknown = 0, rendering = 1, failed = 2 };

class AVSampleBufferDisplayLayer : public platform::uikit::CALayer {
public:
    // One call on the layer, in the order the calls were made.
    struct Record {
        enum class Kind { enqueue, flush, flushAndRemoveImage };
        Kind kind = Kind::enqueue;
        std::thread::id thread;
        // enqueue only: whether the layer took the sample (false on a failed layer or for a sample
        // it cannot show), and what the sample was.
        bool accepted = false;
        media::OSType pixelFormat = 0;
        int width = 0;
        int height = 0;
        bool ioSurfaceBacked = false;
        bool displayImmediately = false;
        media::CMSampleTimingInfo timing;
    };

    // How many of the latest accepted samples the layer keeps for inspection beside the one it shows
    // (the records of all stay); none unless changed. Keeping frames alive makes every new frame's
    // memory come fresh from the system, which costs far more than the frame's conversion.
    static constexpr std::size_t kDefaultRetainedSamples = 0;

    AVSampleBufferDisplayLayer() = default;

    void enqueue(const std::shared_ptr<media::CMSampleBuffer>& sampleBuffer);
    // Drops what is queued; a failed layer becomes unknown again and can take samples. The picture
    // shown stays (flushAndRemoveImage() also removes it).
    void flush();
    void flushAndRemoveImage();

    AVQueuedSampleBufferRenderingStatus status() const;
    // Why the layer failed; empty unless failed.
    std::string error() const;
    // The system's side: the layer fails, as a decoder fault or a lost media service would make it.
    void fail(const std::string& reason);

    platform::uikit::CGRect frame() const;
    void setFrame(platform::uikit::CGRect frame);
    AVLayerVideoGravity videoGravity() const;
    void setVideoGravity(AVLayerVideoGravity gravity);

    // The sample shown now; null before the first accepted sample and after flushAndRemoveImage().
    std::shared_ptr<media::CMSampleBuffer> displayedSample() const;
    // The shown picture as a BGRA image of the sample's size (NV12 converted with the full-range
    // matrix for "420f", the video-range one for "420v"); null when nothing is shown.
    std::shared_ptr<platform::uikit::UIImage> snapshotImage() const;

    // Recordings.
    std::vector<Record> records() const;
    // Samples the layer has accepted since it was made.
    std::size_t acceptedCount() const;
    // The latest accepted samples, oldest first, at most retainedSampleLimit() of them.
    std::vector<std::shared_ptr<media::CMSampleBuffer>> retainedSamples() const;
    std::size_t retainedSampleLimit() const;
    void setRetainedSampleLimit(std::size_t limit);
    // Waits until the layer has accepted at least `count` samples in all; false when the timeout
    // passed first.
    bool waitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    static bool canShow(const media::CMSampleBuffer& sample);

    mutable platform::Mutex mutex_;
    mutable platform::ConditionVariable changed_;
    AVQueuedSampleBufferRenderingStatus status_ GUARDED_BY(mutex_) = AVQueuedSampleBufferRenderingStatus::unknown;
    std::string error_ GUARDED_BY(mutex_);
    platform::uikit::CGRect frame_ GUARDED_BY(mutex_);
    AVLayerVideoGravity videoGravity_ GUARDED_BY(mutex_) = AVLayerVideoGravity::resizeAspect;
    std::shared_ptr<media::CMSampleBuffer> displayed_ GUARDED_BY(mutex_);
    std::vector<Record> records_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<media::CMSampleBuffer>> retained_ GUARDED_BY(mutex_);
    std::size_t retainedLimit_ GUARDED_BY(mutex_) = kDefaultRetainedSamples;
    std::size_t accepted_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::avkit
