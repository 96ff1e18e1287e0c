/*
 * Turns WebRTC video frames into sample buffers for a display layer. renderFrame() asks
 * admitFrame() whether the current state lets the frame through; show() then takes an NV12 buffer
 * from the pool, copies the I420 planes into it, wraps it in a sample and enqueues that.
 * renderText() shares only the wrapping and enqueuing and bypasses both state and pool. State and
 * frame count are atomics, while the layer and the stream size sit behind mutex_, which is
 * released before the layer is called.
 */
#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"

#include <libyuv/convert_from.h>

#include <vector>

#include "OlvexPelorixCallModule/internal/provider/pip/StringImage.h"
#include "platform/coreimage/CIImage.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"

namespace olvex::callmodule {

using platform::media::CMSampleBuffer;
using platform::media::CVPixelBuffer;
using platform::media::CVPixelBufferLockFlags;

// Full-range NV12 buffers of one size. A buffer handed out comes back through its handle's deleter,
// which runs when the last holder lets the handle go; the pool's mutex orders every use of the
// buffer before its next hand-out. A size change empties the pool; buffers of another size and
// buffers beyond the bound are freed when they come back.
class PiPViewRenderer::PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Gives a free buffer of this size or makes a new one, null when that fails. With 640x360
    // buffers waiting, take(1280, 720) empties the list and records the new size; 640x360 buffers
    // still in use are then turned away by giveBack() when they return.
    std::shared_ptr<CVPixelBuffer> take(int width, int height) {
        std::shared_ptr<CVPixelBuffer> owned;
        std::vector<std::shared_ptr<CVPixelBuffer>> stale;  // freed outside the lock
        {
            std::lock_guard lock(mutex_);
            if (width != width_ || height != height_) {
                stale.swap(free_);
                width_ = width;
                height_ = height;
            } else if (!free_.empty()) {
                owned = std::move(free_.back());
                free_.pop_back();
            }
        }
        // Allocation also happens outside the lock, so a slow one does not hold up a buffer being
        // returned on another thread.
        if (!owned) owned = makeNV12PixelBuffer(width, height);
        if (!owned) return nullptr;
        // Read before the lambda's capture moves owned away, which would leave nothing to take the
        // address from.
        CVPixelBuffer* raw = owned.get();
        // The handle points at the buffer, but its deleter holds the real owner. The pool is
        // captured weakly: buffers in flight do not keep it alive, and one that outlives the pool
        // is freed along with the deleter.
        return std::shared_ptr<CVPixelBuffer>(raw, [pool = weak_from_this(), owned = std::move(owned)](CVPixelBuffer*) mutable {
            if (auto self = pool.lock()) self->giveBack(std::move(owned));
        });
    }

    int freeCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(free_.size());
    }

private:
    // Runs on whichever thread drops the last handle. The size check compares with the latest size
    // asked for, not the one the buffer was taken with.
    void giveBack(std::shared_ptr<CVPixelBuffer> buffer) {
        std::lock_guard lock(mutex_);
        if (buffer->isLocked() || buffer->width() != width_ || buffer->height() != height_) return;
        // The bound covers waiting buffers only, not those handed out: with three waiting, a
        // fourth is freed on return.
        if (free_.size() >= static_cast<size_t>(max_pooled_buffers)) return;
        free_.push_back(std::move(buffer));
    }

    mutable platform::Mutex mutex_;
    int width_ GUARDED_BY(mutex_) = 0;
    int height_ GUARDED_BY(mutex_) = 0;
    std::vector<std::shared_ptr<CVPixelBuffer>> free_ GUARDED_BY(mutex_);
};

// The pool must be owned by a shared_ptr, or weak_from_this() in take() would give an empty
// pointer and no buffer would ever come back.
PiPViewRenderer::PiPViewRenderer() : pool_(std::make_shared<PixelBufferPool>()) {}
PiPViewRenderer::~PiPViewRenderer() = default;

int PiPViewRenderer::pooledBufferCount() const { return pool_->freeCount(); }

platform::webrtc::RTCSize PiPViewRenderer::adaptiveStreamSize() const {
    std::lock_guard lock(mutex_);
    return {adaptiveStreamSize_.width, adaptiveStreamSize_.height};
}

void PiPViewRenderer::setAdaptiveStreamSize(platform::uikit::CGSize size) {
    std::lock_guard lock(mutex_);
    adaptiveStreamSize_ = size;
}

// Hands out a shared copy, so a caller can go on using the layer without the lock even if another
// thread replaces it meanwhile.
std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> PiPViewRenderer::bufferDisplayLayer() const {
    std::lock_guard lock(mutex_);
    return bufferDisplayLayer_;
}

void PiPViewRenderer::setBufferDisplayLayer(std::shared_ptr<platform::avkit::AVSampleBufferDisplayLayer> layer) {
    std::lock_guard lock(mutex_);
    bufferDisplayLayer_ = std::move(layer);
}

void PiPViewRenderer::setState(RenderingState state) {
    // The count is reset before the state is published. The other way round, a frame arriving in
    // between could see preheating with the old count, say 20, and be refused.
    if (state == RenderingState::preheating) numPreheatedFrames_ = 0;
    state_ = state;
}

bool PiPViewRenderer::admitFrame() {
    switch (state_.load()) {
        case RenderingState::stopped:
        case RenderingState::disconnected: return false;
        case RenderingState::rendering: return true;
        case RenderingState::preheating: break;
    }
    // Counted with compare-and-swap: a reset by setState() between the read and the write is kept.
    int count = numPreheatedFrames_.load();
    do {
        // Counts 0 to 19 pass and become 1 to 20; the 21st frame finds 20 and is refused. A failed
        // exchange reloads count, so the limit is checked again on the fresh value.
        if (count >= max_preheated_frames) return false;
    } while (!numPreheatedFrames_.compare_exchange_weak(count, count + 1));
    return true;
}

void PiPViewRenderer::renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) {
    // admitFrame() comes first, so an empty frame uses up one of the preheated frames too, as does
    // a frame that show() later drops.
    if (!admitFrame() || !frame) return;
    show(*frame);
}

void PiPViewRenderer::show(const platform::webrtc::RTCVideoFrame& frame) {
    if (!frame.buffer()) return;
    // Every early return below drops this handle, which sends the buffer back to the pool by
    // itself.
    auto pixelBuffer = pool_->take(frame.width(), frame.height());
    if (!pixelBuffer) return;
    // A buffer that cannot give its pixels as I420 gives none; the frame is dropped.
    auto i420 = frame.buffer()->toI420();
    if (!i420 || !copyI420BufferToNV12Buffer(*i420, *pixelBuffer)) return;
    auto sample = sampleBufferFromPixelBuffer(pixelBuffer);
    if (!sample) return;
    if (auto layer = bufferDisplayLayer()) {
        // A display layer in the failed state shows no further samples until it is flushed, so the
        // flush has to come before the enqueue.
        if (layer->status() == platform::avkit::AVQueuedSampleBufferRenderingStatus::failed) layer->flush();
        layer->enqueue(sample);
    }
}

std::shared_ptr<CVPixelBuffer> PiPViewRenderer::makeNV12PixelBuffer(int width, int height) {
    return CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                 platform::media::CVPixelBufferAttributes{.ioSurfaceProperties = true});
}

// Copies the Y plane and interleaves U and V into the second plane. The source and destination
// strides are passed separately because rows may be padded beyond the visible width.
bool PiPViewRenderer::copyI420BufferToNV12Buffer(const platform::webrtc::RTCI420Buffer& buffer, CVPixelBuffer& pixelBuffer) {
    if (pixelBuffer.pixelFormatType() != platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) return false;
    if (pixelBuffer.widthOfPlane(0) != buffer.width() || pixelBuffer.heightOfPlane(0) != buffer.height()) return false;
    if (!pixelBuffer.lockBaseAddress(CVPixelBufferLockFlags::readWrite)) return false;
    uint8_t* dstY = pixelBuffer.baseAddressOfPlane(0);
    uint8_t* dstUV = pixelBuffer.baseAddressOfPlane(1);
    if (!dstY || !dstUV) {
        // Each exit after a successful lock must unlock: giveBack() does not keep a buffer that is
        // still locked.
        pixelBuffer.unlockBaseAddress(CVPixelBufferLockFlags::readWrite);
        return false;
    }
    libyuv::I420ToNV12(buffer.dataY(), buffer.strideY(), buffer.dataU(), buffer.strideU(), buffer.dataV(),
                       buffer.strideV(), dstY, static_cast<int>(pixelBuffer.bytesPerRowOfPlane(0)), dstUV,
                       static_cast<int>(pixelBuffer.bytesPerRowOfPlane(1)), buffer.width(), buffer.height());
    pixelBuffer.unlockBaseAddress(CVPixelBufferLockFlags::readWrite);
    return true;
}

// The format description is derived from the buffer itself, so this serves the pooled NV12 frames
// as well as the buffer renderText() gets from its image.
std::shared_ptr<CMSampleBuffer> PiPViewRenderer::sampleBufferFromPixelBuffer(const std::shared_ptr<CVPixelBuffer>& pixelBuffer) {
    std::shared_ptr<const platform::media::CMVideoFormatDescription> description;
    if (platform::media::CMVideoFormatDescription::createForImageBuffer(pixelBuffer, &description) !=
            platform::media::noErr ||
        !description) {
        return nullptr;
    }
    // Every sample has the same timing: the layer is told to show each one on arrival instead.
    const platform::media::CMSampleTimingInfo timing{platform::media::CMTime{1, 30}, platform::media::CMTime{0, 30},
                                                     platform::media::CMTime{0, 30}};
    std::shared_ptr<CMSampleBuffer> sample;
    if (CMSampleBuffer::createReadyWithImageBuffer(pixelBuffer, description, timing, &sample) != platform::media::noErr ||
        !sample) {
        return nullptr;
    }
    // Passing true asks for the attachments array to be created if absent. The sample buffer holds
    // one image, so entry 0 is the one to mark.
    if (sample->sampleAttachmentsArray(true).empty()) return nullptr;
    sample->setSampleAttachment(0, platform::media::kCMSampleAttachmentKey_DisplayImmediately, true);
    return sample;
}

void PiPViewRenderer::renderText(const std::string& text) {
    const platform::uikit::NSStringAttributes attributes{platform::uikit::UIFont::systemFont(24),
                                                         platform::uikit::UIColor::white()};
    // Without a size the image is measured from the text. An empty text gives no image, and the
    // layer is then left as it was.
    auto textImage = image(text, attributes, std::nullopt);
    if (!textImage) return;
    auto ciImage = platform::coreimage::CIImage::fromPixelBuffer(textImage->pixels());
    if (!ciImage) return;
    auto pixelBuffer = ciImage->toPixelBuffer();
    if (!pixelBuffer) return;
    auto sample = sampleBufferFromPixelBuffer(pixelBuffer);
    if (!sample) return;
    if (auto layer = bufferDisplayLayer()) layer->enqueue(sample);
}

}  // namespace olvex::callmodule
