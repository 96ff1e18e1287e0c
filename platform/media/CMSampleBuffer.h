#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/CMTime.h"
#include "platform/media/CVPixelBuffer.h"

namespace platform::media {

using OSStatus = int32_t;
inline constexpr OSStatus noErr = 0;

// Status codes of sample-buffer operations (the values the platform uses).
inline constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_AlreadyHasDataBuffer = -12732;
inline constexpr OSStatus kCMSampleBufferError_BufferNotReady = -12733;
inline constexpr OSStatus kCMSampleBufferError_SampleIndexOutOfRange = -12734;
inline constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleSizes = -12735;
inline constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleTimingInfo = -12736;
inline constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr OSStatus kCMSampleBufferError_InvalidEntryCount = -12738;
inline constexpr OSStatus kCMSampleBufferError_CannotSubdivide = -12739;
inline constexpr OSStatus kCMSampleBufferError_SampleTimingInfoInvalid = -12740;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaTypeForOperation = -12741;
inline constexpr OSStatus kCMSampleBufferError_InvalidSampleData = -12742;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr OSStatus kCMSampleBufferError_Invalidated = -12744;
inline constexpr OSStatus kCMSampleBufferError_DataFailed = -16750;
inline constexpr OSStatus kCMSampleBufferError_DataCanceled = -16751;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;

// Key of the per-sample attachment that asks a display layer to show the frame at once.
inline const std::string kCMSampleAttachmentKey_DisplayImmediately = "DisplayImmediately";

using CMAttachmentValue = std::variant<bool, int64_t, double, std::string>;
using CMAttachmentDictionary = std::map<std::string, CMAttachmentValue>;

struct CMVideoDimensions {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CMVideoDimensions&) const = default;
};

inline constexpr OSType kCMMediaType_Video = fourCharCode("vide");

// Describes the images of a video sample buffer: media type, pixel format, dimensions. Immutable.
class CMVideoFormatDescription {
public:
    // Gives kCMFormatDescriptionError_InvalidParameter and nothing for a null image buffer.
    static OSStatus createForImageBuffer(const std::shared_ptr<CVPixelBuffer>& imageBuffer,
                                         std::shared_ptr<const CMVideoFormatDescription>* out);

    OSType mediaType() const { return kCMMediaType_Video; }
    OSType mediaSubType() const { return pixelFormat_; }
    CMVideoDimensions dimensions() const { return dimensions_; }
    bool matchesImageBuffer(const CVPixelBuffer& imageBuffer) const;

private:
    CMVideoFormatDescription(OSType pixelFormat, CMVideoDimensions dimensions)
        : pixelFormat_(pixelFormat), dimensions_(dimensions) {}
    OSType pixelFormat_;
    CMVideoDimensions dimensions_;
};

// One video sample wrapping an image buffer, with its timing, its per-sample attachments and
// buffer-level attachments. The attachment maps are guarded by a mutex; the image buffer and
// timing are fixed at creation. Held through std::shared_ptr.
class CMSampleBuffer {
public:
    // Makes a ready sample buffer of one sample. Gives RequiredParameterMissing for a null image
    // buffer or description, InvalidMediaFormat when the description does not match the buffer.
    static OSStatus createReadyWithImageBuffer(const std::shared_ptr<CVPixelBuffer>& imageBuffer,
                                               const std::shared_ptr<const CMVideoFormatDescription>& formatDescription,
                                               const CMSampleTimingInfo& timing, std::shared_ptr<CMSampleBuffer>* out);

    const std::shared_ptr<CVPixelBuffer>& imageBuffer() const { return imageBuffer_; }
    const std::shared_ptr<const CMVideoFormatDescription>& formatDescription() const { return formatDescription_; }
    const CMSampleTimingInfo& timingInfo() const { return timing_; }
    CMTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    size_t numSamples() const { return 1; }
    bool isDataReady() const { return true; }

    // The per-sample attachment dictionaries (one per sample). Without createIfNecessary an
    // untouched buffer has none and the result is empty.
    std::vector<CMAttachmentDictionary> sampleAttachmentsArray(bool createIfNecessary);
    // Gives false for a sample index out of range.
    bool setSampleAttachment(size_t sampleIndex, const std::string& key, CMAttachmentValue value);
    std::optional<CMAttachmentValue> sampleAttachment(size_t sampleIndex, const std::string& key) const;

    // Buffer-level attachments (for example the orientation of a captured screen frame).
    void setAttachment(const std::string& key, CMAttachmentValue value);
    std::optional<CMAttachmentValue> attachment(const std::string& key) const;

private:
    CMSampleBuffer() = default;
    std::shared_ptr<CVPixelBuffer> imageBuffer_;
    std::shared_ptr<const CMVideoFormatDescription> formatDescription_;
    CMSampleTimingInfo timing_;
    mutable std::mutex mutex_;
    std::optional<std::vector<CMAttachmentDictionary>> sampleAttachments_;
    CMAttachmentDictionary attachments_;
};

}  // namespace platform::media
