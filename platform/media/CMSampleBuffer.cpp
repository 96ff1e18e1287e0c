/*
 * Builds video and audio sample buffers and the format descriptions that video buffers carry. The
 * status-returning factories check their input first and publish an object through out only once
 * it is complete. Media data and timing then stay fixed, while attachments can change under the
 * buffer's mutex. Per-sample dictionaries are created on first need, one for each sample.
 */
#include "platform/media/CMSampleBuffer.h"

#include <cmath>

namespace platform::media {

OSStatus CMVideoFormatDescription::createForImageBuffer(const std::shared_ptr<CVPixelBuffer>& imageBuffer,
                                                        std::shared_ptr<const CMVideoFormatDescription>* out) {
    if (out == nullptr) return kCMFormatDescriptionError_InvalidParameter;
    // Cleared before the image check, so a null image leaves the caller with null, not an earlier
    // description.
    out->reset();
    if (!imageBuffer) return kCMFormatDescriptionError_InvalidParameter;
    // The constructor is private, so std::make_shared could not call it.
    out->reset(
        new CMVideoFormatDescription(imageBuffer->pixelFormatType(), {imageBuffer->width(), imageBuffer->height()}));
    return noErr;
}

std::shared_ptr<const CMVideoFormatDescription> CMVideoFormatDescription::create(OSType pixelFormat,
                                                                                CMVideoDimensions dimensions) {
    if (dimensions.width < 1 || dimensions.height < 1) return nullptr;
    return std::shared_ptr<const CMVideoFormatDescription>(new CMVideoFormatDescription(pixelFormat, dimensions));
}

// Format and both sides must be equal: a 1280x720 description does not match a 720x1280 buffer.
bool CMVideoFormatDescription::matchesImageBuffer(const CVPixelBuffer& imageBuffer) const {
    return imageBuffer.pixelFormatType() == pixelFormat_ && imageBuffer.width() == dimensions_.width &&
           imageBuffer.height() == dimensions_.height;
}

OSStatus CMSampleBuffer::createReadyWithImageBuffer(
    const std::shared_ptr<CVPixelBuffer>& imageBuffer,
    const std::shared_ptr<const CMVideoFormatDescription>& formatDescription, const CMSampleTimingInfo& timing,
    std::shared_ptr<CMSampleBuffer>* out) {
    // A missing argument returns before out is cleared and leaves the caller's pointer as it was;
    // a format mismatch further down leaves it null.
    if (out == nullptr || !imageBuffer || !formatDescription) return kCMSampleBufferError_RequiredParameterMissing;
    out->reset();
    if (!formatDescription->matchesImageBuffer(*imageBuffer)) return kCMSampleBufferError_InvalidMediaFormat;
    // Media type and sample count keep their defaults, video and 1. The pixel buffer is shared,
    // not copied.
    std::shared_ptr<CMSampleBuffer> buffer(new CMSampleBuffer());
    buffer->imageBuffer_ = imageBuffer;
    buffer->formatDescription_ = formatDescription;
    buffer->timing_ = timing;
    *out = std::move(buffer);
    return noErr;
}

OSStatus CMSampleBuffer::createReadyWithAudioData(const AudioStreamBasicDescription& description,
                                                 std::vector<uint8_t> pcm, const CMSampleTimingInfo& timing,
                                                 std::shared_ptr<CMSampleBuffer>* out) {
    if (out == nullptr || pcm.empty()) return kCMSampleBufferError_RequiredParameterMissing;
    out->reset();
    // Infinity would pass the test for a positive rate, so isfinite is needed to reject it.
    const bool pcm16 = description.formatID == kAudioFormatLinearPCM && description.bitsPerChannel == 16 &&
                       description.channelsPerFrame > 0 && std::isfinite(description.sampleRate) &&
                       description.sampleRate > 0;
    // pcm16 is tested first because zero channels would make the divisor 0. Stereo has 2 * 16 / 8
    // = 4 bytes per frame: 1920 bytes pass, 1922 leave a remainder of 2 and are refused.
    if (!pcm16 || pcm.size() % description.bytesPerFrame() != 0) return kCMSampleBufferError_InvalidMediaFormat;
    std::shared_ptr<CMSampleBuffer> buffer(new CMSampleBuffer());
    buffer->mediaType_ = kCMMediaType_Audio;
    // Counted before pcm is moved away below; 1920 stereo bytes give 480 samples.
    buffer->numSamples_ = pcm.size() / description.bytesPerFrame();
    buffer->audio_ = description;
    buffer->data_ = std::move(pcm);
    buffer->timing_ = timing;
    *out = std::move(buffer);
    return noErr;
}

std::vector<CMAttachmentDictionary> CMSampleBuffer::sampleAttachmentsArray(bool createIfNecessary) {
    std::lock_guard lock(mutex_);
    if (!sampleAttachments_ && createIfNecessary) sampleAttachments_.emplace(numSamples());
    // Returns a copy, so edits to it do not reach the buffer; setSampleAttachment is the way to
    // change an entry.
    return sampleAttachments_.value_or(std::vector<CMAttachmentDictionary>{});
}

bool CMSampleBuffer::setSampleAttachment(size_t sampleIndex, const std::string& key, CMAttachmentValue value) {
    std::lock_guard lock(mutex_);
    // Checked before the dictionaries are created, so a refused index changes nothing. With 480
    // samples the last valid index is 479.
    if (sampleIndex >= numSamples()) return false;
    // Makes an empty dictionary for every sample, even when only one gets a value.
    if (!sampleAttachments_) sampleAttachments_.emplace(numSamples());
    (*sampleAttachments_)[sampleIndex][key] = std::move(value);
    return true;
}

std::optional<CMAttachmentValue> CMSampleBuffer::sampleAttachment(size_t sampleIndex, const std::string& key) const {
    std::lock_guard lock(mutex_);
    // Reading does not create the dictionaries; an untouched buffer, a bad index and an absent key
    // give the same empty result.
    if (!sampleAttachments_ || sampleIndex >= sampleAttachments_->size()) return std::nullopt;
    const auto& dictionary = (*sampleAttachments_)[sampleIndex];
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    return found->second;
}

void CMSampleBuffer::setAttachment(const std::string& key, CMAttachmentValue value) {
    std::lock_guard lock(mutex_);
    // A second value under the same key replaces the first, even one of another type.
    attachments_[key] = std::move(value);
}

std::optional<CMAttachmentValue> CMSampleBuffer::attachment(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = attachments_.find(key);
    if (found == attachments_.end()) return std::nullopt;
    // The value is copied while the lock is held, so a later setAttachment cannot alter what the
    // caller received.
    return found->second;
}

}  // namespace platform::media
