#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"

namespace pelorix::sdk {

// A new pixel buffer of the given size and format filled plane by plane from flat data (each
// plane's height x bytes-per-row bytes, one plane after the other). Gives nullptr when the
// buffer cannot be made (unsupported format, bad size) or when the data holds fewer bytes than
// the planes need; extra bytes are ignored. A packed format (no planes) receives no bytes.
std::shared_ptr<platform::media::CVPixelBuffer> pixelBufferFrom(const std::vector<uint8_t>& data, int width, int height,
                                                                platform::media::OSType pixelFormat);

// The flat data of a pixel buffer: every plane's height x bytes-per-row bytes in plane order.
// A packed buffer (no planes) or a null buffer gives empty data.
std::vector<uint8_t> dataFromPixelBuffer(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer);

// A ready sample buffer wrapping the pixel buffer with zero timing, marked to be displayed
// immediately. On failure writes "osStatus == kCMSampleBufferError_<name>" for a known
// sample-buffer status and then "Cannot create sample buffer" to standard output, and gives
// nullptr.
std::shared_ptr<platform::media::CMSampleBuffer> sampleBufferFrom(
    const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer);

// The name of a sample-buffer error status ("AllocationFailed" for -12730); empty otherwise.
std::string_view sampleBufferErrorName(platform::media::OSStatus status);

// The constant name of a pixel-format code, or "Unknown type".
std::string toString(uint32_t pixelFormat);

}  // namespace pelorix::sdk
