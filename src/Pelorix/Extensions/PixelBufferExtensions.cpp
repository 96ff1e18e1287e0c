/*
 * Copies pixels between flat byte vectors and pixel buffers, wraps a pixel buffer for display, and
 * turns status and format codes into text. Both copy directions walk the planes in index order and
 * move whole rows including their padding, so bytes taken from one buffer fit another only if its
 * row strides match. Each direction sums the plane sizes before it copies anything. Nothing is
 * kept between calls.
 */
#include "Pelorix/Extensions/PixelBufferExtensions.h"

#include <cstdio>
#include <cstring>

#include "platform/media/PixelFormat.h"

namespace pelorix::sdk {

using platform::media::CMSampleBuffer;
using platform::media::CMSampleTimingInfo;
using platform::media::CMTime;
using platform::media::CMVideoFormatDescription;
using platform::media::CVPixelBuffer;
using platform::media::CVPixelBufferLock;
using platform::media::CVPixelBufferLockFlags;

std::shared_ptr<CVPixelBuffer> pixelBufferFrom(const std::vector<uint8_t>& data, int width, int height,
                                               platform::media::OSType pixelFormat) {
    auto buffer = CVPixelBuffer::create(width, height, pixelFormat);
    if (!buffer) return nullptr;
    size_t needed = 0;
    // The size comes from the created buffer's own strides, not from the width. Planes of 2 rows
    // and 1 row at 64 bytes per row need 192 bytes, however narrow the picture is.
    for (size_t plane = 0; plane < buffer->planeCount(); ++plane) {
        needed += static_cast<size_t>(buffer->heightOfPlane(plane)) * buffer->bytesPerRowOfPlane(plane);
    }
    // Never read past the data: a short buffer is refused rather than filled with whatever
    // follows it in memory.
    if (data.size() < needed) return nullptr;

    // Plane base addresses are valid for the CPU only while the buffer is locked, so the lock is
    // held until the function returns.
    CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readWrite);
    size_t offset = 0;
    for (size_t plane = 0; plane < buffer->planeCount(); ++plane) {
        size_t bytes = static_cast<size_t>(buffer->heightOfPlane(plane)) * buffer->bytesPerRowOfPlane(plane);
        // An empty plane may have no address, and memcpy must not be given a null pointer even for
        // zero bytes.
        if (bytes > 0) std::memcpy(buffer->baseAddressOfPlane(plane), data.data() + offset, bytes);
        offset += bytes;
    }
    return buffer;
}

std::vector<uint8_t> dataFromPixelBuffer(const std::shared_ptr<CVPixelBuffer>& pixelBuffer) {
    if (!pixelBuffer) return {};
    CVPixelBufferLock lock(*pixelBuffer, CVPixelBufferLockFlags::readOnly);
    size_t total = 0;
    for (size_t plane = 0; plane < pixelBuffer->planeCount(); ++plane) {
        total += static_cast<size_t>(pixelBuffer->heightOfPlane(plane)) * pixelBuffer->bytesPerRowOfPlane(plane);
    }
    // Sized in full up front, because the copies below write into existing elements and never grow
    // the vector.
    std::vector<uint8_t> data(total);
    size_t offset = 0;
    for (size_t plane = 0; plane < pixelBuffer->planeCount(); ++plane) {
        size_t bytes = static_cast<size_t>(pixelBuffer->heightOfPlane(plane)) * pixelBuffer->bytesPerRowOfPlane(plane);
        if (bytes > 0) std::memcpy(data.data() + offset, pixelBuffer->baseAddressOfPlane(plane), bytes);
        offset += bytes;
    }
    return data;
}

// The views point at string literals and so stay valid after the call. sampleBufferFrom takes an
// empty name to mean that there is no specific error to print, which also covers success.
std::string_view sampleBufferErrorName(platform::media::OSStatus status) {
    switch (status) {
        case -12730: return "AllocationFailed";
        case -12731: return "RequiredParameterMissing";
        case -12732: return "AlreadyHasDataBuffer";
        case -12733: return "BufferNotReady";
        case -12734: return "SampleIndexOutOfRange";
        case -12735: return "BufferHasNoSampleSizes";
        case -12736: return "BufferHasNoSampleTimingInfo";
        case -12737: return "ArrayTooSmall";
        case -12738: return "InvalidEntryCount";
        case -12739: return "CannotSubdivide";
        case -12740: return "SampleTimingInfoInvalid";
        case -12741: return "InvalidMediaTypeForOperation";
        case -12742: return "InvalidSampleData";
        case -12743: return "InvalidMediaFormat";
        case -12744: return "Invalidated";
        case -16750: return "DataFailed";
        case -16751: return "DataCanceled";
        default: return {};
    }
}

std::shared_ptr<CMSampleBuffer> sampleBufferFrom(const std::shared_ptr<CVPixelBuffer>& pixelBuffer) {
    std::shared_ptr<const CMVideoFormatDescription> description;
    std::shared_ptr<CMSampleBuffer> sampleBuffer;
    // If no format description can be made, sampleBuffer stays null and the general failure branch
    // below handles it.
    if (CMVideoFormatDescription::createForImageBuffer(pixelBuffer, &description) == platform::media::noErr) {
        CMSampleTimingInfo timing{CMTime::zero(), CMTime::zero(), CMTime::zero()};
        auto status = CMSampleBuffer::createReadyWithImageBuffer(pixelBuffer, description, timing, &sampleBuffer);
        // A string_view need not end in a zero byte, so its length is passed as the print
        // precision, which must be an int.
        if (auto name = sampleBufferErrorName(status); !name.empty()) {
            std::printf("osStatus == kCMSampleBufferError_%.*s\n", static_cast<int>(name.size()), name.data());
        }
    }
    // The missing object decides failure, not the status, so a status without a name still ends
    // here with just the general message.
    if (!sampleBuffer) {
        std::printf("Cannot create sample buffer\n");
        std::fflush(stdout);
        return nullptr;
    }
    // The single image is sample 0. This mark makes the display show it on arrival, which is why
    // the zero timestamps above do not matter.
    sampleBuffer->setSampleAttachment(0, platform::media::kCMSampleAttachmentKey_DisplayImmediately, true);
    return sampleBuffer;
}

std::string toString(uint32_t pixelFormat) {
    auto name = platform::media::pixelFormatName(pixelFormat);
    return name ? std::string(*name) : std::string("Unknown type");
}

}  // namespace pelorix::sdk
