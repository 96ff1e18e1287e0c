/*
 * Takes samples through enqueue(), keeps the last accepted one as the shown picture and logs each
 * enqueue and flush, with all state under one mutex. A sample moves the status to rendering or
 * failed; once failed, whether by a bad sample or by fail(), later samples are logged but dropped
 * until flush() or flushAndRemoveImage() resets it. snapshotImage() converts the shown sample to
 * BGRA, and waitForAccepted() sleeps until enqueue() wakes it.
 */
#include "platform/avkit/AVSampleBufferDisplayLayer.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include "platform/uikit/UIImage.h"

namespace platform::avkit {

using media::CMSampleBuffer;
using media::CVPixelBuffer;

// A format added here also needs a case in snapshotImage(), which otherwise answers null for a
// sample the layer shows.
bool AVSampleBufferDisplayLayer::canShow(const CMSampleBuffer& sample) {
    const auto& image = sample.imageBuffer();
    if (!image) return false;
    switch (image->pixelFormatType()) {
        case media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        case media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        case media::kCVPixelFormatType_32BGRA: return true;
        default: return false;
    }
}

// A null sample still leaves a record, with format and size zero and accepted false.
void AVSampleBufferDisplayLayer::enqueue(const std::shared_ptr<CMSampleBuffer>& sampleBuffer) {
    Record record;
    record.kind = Record::Kind::enqueue;
    record.thread = std::this_thread::get_id();
    if (sampleBuffer) {
        if (const auto& image = sampleBuffer->imageBuffer()) {
            record.pixelFormat = image->pixelFormatType();
            record.width = image->width();
            record.height = image->height();
            record.ioSurfaceBacked = image->isIOSurfaceBacked();
        }
        auto flag = sampleBuffer->sampleAttachment(0, media::kCMSampleAttachmentKey_DisplayImmediately);
        // A missing attachment, or one holding something other than a bool, counts as false; the
        // type is tested first because std::get throws on a mismatch.
        record.displayImmediately = flag && std::holds_alternative<bool>(*flag) && std::get<bool>(*flag);
        record.timing = sampleBuffer->timingInfo();
    }
    {
        std::lock_guard lock(mutex_);
        // On a failed layer the sample touches neither status_ nor error_, so the reason already
        // set stays readable until a flush.
        if (status_ != AVQueuedSampleBufferRenderingStatus::failed) {
            if (sampleBuffer && canShow(*sampleBuffer)) {
                record.accepted = true;
                status_ = AVQueuedSampleBufferRenderingStatus::rendering;
                displayed_ = sampleBuffer;
                ++accepted_;
                retained_.push_back(sampleBuffer);
                // Drops the oldest so that the latest retainedLimit_ remain: with a limit of 2 and
                // 3 samples, one goes from the front. With a limit of 0 the sample just pushed
                // goes at once, while displayed_ still holds it.
                if (retained_.size() > retainedLimit_) retained_.erase(retained_.begin(), retained_.end() - static_cast<std::ptrdiff_t>(retainedLimit_));
            } else {
                status_ = AVQueuedSampleBufferRenderingStatus::failed;
                error_ = sampleBuffer ? "sample without a picture this layer can show" : "null sample buffer";
            }
        }
        // Appended under the same lock as the status change, so the records follow the order in
        // which the calls took effect.
        records_.push_back(std::move(record));
    }
    // Refused samples wake waiters too; they recheck the count and sleep on.
    changed_.notify_all();
}

// Leaves displayed_, retained_ and accepted_ alone, so the count of accepted samples runs on
// across flushes.
void AVSampleBufferDisplayLayer::flush() {
    std::lock_guard lock(mutex_);
    records_.push_back(Record{.kind = Record::Kind::flush, .thread = std::this_thread::get_id()});
    status_ = AVQueuedSampleBufferRenderingStatus::unknown;
    error_.clear();
}

void AVSampleBufferDisplayLayer::flushAndRemoveImage() {
    std::lock_guard lock(mutex_);
    records_.push_back(Record{.kind = Record::Kind::flushAndRemoveImage, .thread = std::this_thread::get_id()});
    status_ = AVQueuedSampleBufferRenderingStatus::unknown;
    error_.clear();
    displayed_.reset();
}

AVQueuedSampleBufferRenderingStatus AVSampleBufferDisplayLayer::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string AVSampleBufferDisplayLayer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void AVSampleBufferDisplayLayer::fail(const std::string& reason) {
    std::lock_guard lock(mutex_);
    status_ = AVQueuedSampleBufferRenderingStatus::failed;
    error_ = reason;
}

platform::uikit::CGRect AVSampleBufferDisplayLayer::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

void AVSampleBufferDisplayLayer::setFrame(platform::uikit::CGRect frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

AVLayerVideoGravity AVSampleBufferDisplayLayer::videoGravity() const {
    std::lock_guard lock(mutex_);
    return videoGravity_;
}

void AVSampleBufferDisplayLayer::setVideoGravity(AVLayerVideoGravity gravity) {
    std::lock_guard lock(mutex_);
    videoGravity_ = gravity;
}

std::shared_ptr<CMSampleBuffer> AVSampleBufferDisplayLayer::displayedSample() const {
    std::lock_guard lock(mutex_);
    return displayed_;
}

std::shared_ptr<platform::uikit::UIImage> AVSampleBufferDisplayLayer::snapshotImage() const {
    // Takes its own reference under the lock and converts after releasing it, so the conversion
    // does not hold up enqueue() and the sample stays alive if it is replaced meanwhile.
    auto sample = displayedSample();
    if (!sample || !sample->imageBuffer()) return nullptr;
    const CVPixelBuffer& source = *sample->imageBuffer();
    auto image = CVPixelBuffer::create(source.width(), source.height(), media::kCVPixelFormatType_32BGRA);
    if (!image) return nullptr;
    const int w = source.width(), h = source.height();
    uint8_t* dst = image->baseAddress();
    const int dstStride = static_cast<int>(image->bytesPerRow());
    // A shown sample's pixels are not written any more; reading them needs no lock of the buffer.
    switch (source.pixelFormatType()) {
        case media::kCVPixelFormatType_32BGRA:
            // In libyuv, ARGB means B, G, R, A in memory, the same order as 32BGRA, so this is a
            // plain copy that allows for different strides.
            libyuv::ARGBCopy(source.baseAddress(), static_cast<int>(source.bytesPerRow()), dst, dstStride, w, h);
            break;
        case media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        case media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: {
            // Full range spreads luma over 0 to 255, video range over 16 to 235; with the wrong
            // matrix, video-range black at 16 would come out dark grey.
            const bool full = source.pixelFormatType() == media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
            libyuv::NV12ToARGBMatrix(source.baseAddressOfPlane(0), static_cast<int>(source.bytesPerRowOfPlane(0)),
                                     source.baseAddressOfPlane(1), static_cast<int>(source.bytesPerRowOfPlane(1)), dst,
                                     dstStride, full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants, w, h);
            break;
        }
        default: return nullptr;
    }
    return std::make_shared<platform::uikit::UIImage>(image);
}

std::vector<AVSampleBufferDisplayLayer::Record> AVSampleBufferDisplayLayer::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t AVSampleBufferDisplayLayer::acceptedCount() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<std::shared_ptr<CMSampleBuffer>> AVSampleBufferDisplayLayer::retainedSamples() const {
    std::lock_guard lock(mutex_);
    return retained_;
}

std::size_t AVSampleBufferDisplayLayer::retainedSampleLimit() const {
    std::lock_guard lock(mutex_);
    return retainedLimit_;
}

void AVSampleBufferDisplayLayer::setRetainedSampleLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    retainedLimit_ = limit;
    if (retained_.size() > limit) retained_.erase(retained_.begin(), retained_.end() - static_cast<std::ptrdiff_t>(limit));
}

bool AVSampleBufferDisplayLayer::waitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count covers the layer's whole life, so to wait for one more sample pass acceptedCount()
    // + 1. A count already reached returns without sleeping.
    return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return accepted_ >= count; });
}

}  // namespace platform::avkit
