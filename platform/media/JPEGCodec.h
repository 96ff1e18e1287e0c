#pragma once
// JPEG encoding and decoding of pixel buffers, over libjpeg-turbo.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"

namespace platform::media {

class JPEGCodec {
public:
    // A baseline JPEG of the buffer at its own size; quality 1...100 (100 is the highest). Takes
    // 32-bit BGRA directly and converts NV12 (video or full range) and I420 with libyuv first.
    // Nothing for another format or when encoding fails. The caller holds the buffer's lock.
    static std::optional<std::vector<uint8_t>> encode(const CVPixelBuffer& buffer, int quality);

    // The image size that a JPEG's header states; nothing when the bytes do not start with a
    // readable JPEG header. Decodes no pixels.
    static std::optional<CMVideoDimensions> readDimensions(const uint8_t* data, size_t size);

    // Decodes into `into`, a 32-bit BGRA buffer of exactly the image's size. False, with `into`
    // partly written, when the bytes are not a complete, well-formed JPEG (a truncated or corrupt
    // stream counts as failed even where the library could go on), when the sizes differ or when
    // `into` is not BGRA. The caller holds the buffer's write lock.
    static bool decode(const uint8_t* data, size_t size, CVPixelBuffer& into);
};

}  // namespace platform::media
