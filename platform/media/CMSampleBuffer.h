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
#include "platform/dispatch/ThreadAnnotations.h"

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
inline constexpr OSType kCMMediaType_Audio = fourCharCode("soun");
inline constexpr OSType kAudioFormatLinearPCM = fourCharCode("lpcm");

// Describes the images of a video sample buffer: media type, pixel format, dimensions. Immutable.
class CMVideoFormatDescription {
public:
    // Gives kCMFormatDescriptionError_InvalidParameter and nothing for a null image buffer.
    static OSStatus createForImageBuffer(const std::shared_ptr<CVPixelBuffer>& imageBuffer,
                                         std::shared_ptr<const CMVideoFormatDescription>* out);
    // A description of images of a given pixel format and size (a capture format's description).
    // Nothing for a side below 1.
    static std::shared_ptr<const CMVideoFormatDescription> create(OSType pixelFormat, CMVideoDimensions dimensions);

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

// Interleaved signed 16-bit linear PCM, the layout of the audio samples that capture devices
// deliver here.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    OSType formatID = kAudioFormatLinearPCM;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 16;
    uint32_t bytesPerFrame() const { return channelsPerFrame * bitsPerChannel / 8; }
    bool operator==(const AudioStreamBasicDescription&) const = default;
};

// A sample buffer: either one video sample wrapping an image buffer, or a run of audio frames
// (one sample per frame) in a data buffer; with its timing, its per-sample attachments and
// buffer-level attachments. The attachment maps are guarded by a mutex; the media data and timing
// are fixed at creation. Held through std::shared_ptr.
class CMSampleBuffer {
public:
    // Makes a ready sample buffer of one sample. Gives RequiredParameterMissing for a null image
    // buffer or description, InvalidMediaFormat when the description does not match the buffer.
    static OSStatus createReadyWithImageBuffer(const std::shared_ptr<CVPixelBuffer>& imageBuffer,
                                               const std::shared_ptr<const CMVideoFormatDescription>& formatDescription,
                                               const CMSampleTimingInfo& timing, std::shared_ptr<CMSampleBuffer>* out);
    // Makes a ready audio sample buffer of pcm.size() / bytesPerFrame frames; `timing` is the
    // timing of the first frame. Gives RequiredParameterMissing for an empty pcm, InvalidMediaFormat
    // for a description that is not 16-bit linear PCM with a positive rate and channel count, or
    // a pcm whose size is not a whole number of frames.
    static OSStatus createReadyWithAudioData(const AudioStreamBasicDescription& description, std::vector<uint8_t> pcm,
                                             const CMSampleTimingInfo& timing, std::shared_ptr<CMSampleBuffer>* out);

    OSType mediaType() const { return mediaType_; }
    // Null for an audio sample buffer.
    const std::shared_ptr<CVPixelBuffer>& imageBuffer() const { return imageBuffer_; }
    // Null for an audio sample buffer.
    const std::shared_ptr<const CMVideoFormatDescription>& formatDescription() const { return formatDescription_; }
    // Nothing for a video sample buffer.
    const std::optional<AudioStreamBasicDescription>& audioStreamBasicDescription() const { return audio_; }
    // The PCM bytes of an audio sample buffer; empty for video.
    const std::vector<uint8_t>& dataBuffer() const { return data_; }
    const CMSampleTimingInfo& timingInfo() const { return timing_; }
    CMTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    size_t numSamples() const { return numSamples_; }
    bool isValid() const { return true; }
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
    OSType mediaType_ = kCMMediaType_Video;
    size_t numSamples_ = 1;
    std::shared_ptr<CVPixelBuffer> imageBuffer_;
    std::optional<AudioStreamBasicDescription> audio_;
    std::vector<uint8_t> data_;
    std::shared_ptr<const CMVideoFormatDescription> formatDescription_;
    CMSampleTimingInfo timing_;
    mutable platform::Mutex mutex_;
    std::optional<std::vector<CMAttachmentDictionary>> sampleAttachments_ GUARDED_BY(mutex_);
    CMAttachmentDictionary attachments_ GUARDED_BY(mutex_);
};

}  // namespace platform::media
