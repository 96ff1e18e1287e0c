/*
 * Lays out and allocates zeroed image memory as one block, with the planes placed one after
 * another. Creation checks the size and format, records each plane while adding up the total, and
 * allocates once that total is known. The plane accessors then work only from those records.
 * Locking just moves two atomic counters, one for read-only locks and one for the rest, and never
 * blocks a caller.
 */
#include "platform/media/CVPixelBuffer.h"

#include <cstring>

namespace platform::media {
namespace {

constexpr size_t kRowAlignment = 64;

size_t alignUp(size_t value) {
    // Integer division drops the remainder: 100 becomes 163 / 64 * 64 = 128, while 128 stays 128.
    return (value + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

int packedBytesPerPixel(OSType format) {
    switch (format) {
        case kCVPixelFormatType_32BGRA:
        case kCVPixelFormatType_32ARGB:
        case kCVPixelFormatType_32ABGR:
        case kCVPixelFormatType_32RGBA:
        case kCVPixelFormatType_OneComponent32Float:
        case kCVPixelFormatType_DepthFloat32:
        case kCVPixelFormatType_DisparityFloat32: return 4;
        case kCVPixelFormatType_24RGB:
        case kCVPixelFormatType_24BGR: return 3;
        case kCVPixelFormatType_OneComponent16Half:
        case kCVPixelFormatType_DepthFloat16:
        case kCVPixelFormatType_DisparityFloat16: return 2;
        case kCVPixelFormatType_OneComponent8: return 1;
        // 0 means "not a packed format", which both the support check and create() rely on.
        default: return 0;
    }
}

bool isBiPlanar420(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

bool isTriPlanar420(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8Planar || format == kCVPixelFormatType_420YpCbCr8PlanarFullRange;
}

}  // namespace

bool CVPixelBuffer::isSupportedPixelFormat(OSType pixelFormat) {
    return packedBytesPerPixel(pixelFormat) > 0 || isBiPlanar420(pixelFormat) || isTriPlanar420(pixelFormat);
}

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::create(int width, int height, OSType pixelFormat) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
    if (!isSupportedPixelFormat(pixelFormat)) return nullptr;

    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<CVPixelBuffer> buffer(new CVPixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = pixelFormat;

    // Each plane starts where the previous one ended, so its offset must be taken before size_
    // grows. A 5x3 bi-planar buffer gets a luma plane at 0 with 3 rows of 64 bytes, then a 3x2
    // chroma plane at 192 with 2 rows of 64, 320 bytes in total.
    auto addPlane = [&](int planeWidth, int planeHeight, int bytesPerPixel) {
        size_t bytesPerRow = alignUp(static_cast<size_t>(planeWidth) * static_cast<size_t>(bytesPerPixel));
        buffer->planes_.push_back({buffer->size_, planeWidth, planeHeight, bytesPerRow});
        buffer->size_ += bytesPerRow * static_cast<size_t>(planeHeight);
    };
    int chromaWidth = (width + 1) / 2;
    int chromaHeight = (height + 1) / 2;
    if (int bytes = packedBytesPerPixel(pixelFormat); bytes > 0) {
        addPlane(width, height, bytes);
    } else if (isBiPlanar420(pixelFormat)) {
        buffer->planar_ = true;
        addPlane(width, height, 1);
        addPlane(chromaWidth, chromaHeight, 2);
    } else {
        // Only planar 4:2:0 gets here, because the format check above turned away everything else.
        // Another supported layout would need its own branch.
        buffer->planar_ = true;
        addPlane(width, height, 1);
        addPlane(chromaWidth, chromaHeight, 1);
        addPlane(chromaWidth, chromaHeight, 1);
    }
    buffer->data_ = std::make_unique<uint8_t[]>(buffer->size_);  // value-initialised: zeroed
    return buffer;
}

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::create(int width, int height, OSType pixelFormat,
                                                     const CVPixelBufferAttributes& attributes) {
    auto buffer = create(width, height, pixelFormat);
    if (buffer) buffer->attributes_ = attributes;
    return buffer;
}

uint8_t* CVPixelBuffer::baseAddressOfPlane(size_t plane) {
    // A packed buffer has a planeCount() of 0, so even plane 0 gives nullptr here.
    return plane < planeCount() ? data_.get() + planes_[plane].offset : nullptr;
}

const uint8_t* CVPixelBuffer::baseAddressOfPlane(size_t plane) const {
    return plane < planeCount() ? data_.get() + planes_[plane].offset : nullptr;
}

int CVPixelBuffer::widthOfPlane(size_t plane) const {
    return plane < planeCount() ? planes_[plane].width : 0;
}

int CVPixelBuffer::heightOfPlane(size_t plane) const {
    return plane < planeCount() ? planes_[plane].height : 0;
}

size_t CVPixelBuffer::bytesPerRowOfPlane(size_t plane) const {
    return plane < planeCount() ? planes_[plane].bytesPerRow : 0;
}

// Locks nest: two read-only locks need two read-only unlocks before isLocked() can turn false.
bool CVPixelBuffer::lockBaseAddress(CVPixelBufferLockFlags flags) {
    (flags == CVPixelBufferLockFlags::readOnly ? readLocks_ : writeLocks_).fetch_add(1);
    return true;
}

bool CVPixelBuffer::unlockBaseAddress(CVPixelBufferLockFlags flags) {
    auto& counter = flags == CVPixelBufferLockFlags::readOnly ? readLocks_ : writeLocks_;
    int current = counter.load();
    while (current > 0) {
        // A failed exchange reloads `current`, so the loop retries with the fresh count and gives
        // up at 0. Competing unlocks therefore cannot push the counter below zero.
        if (counter.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

}  // namespace platform::media
