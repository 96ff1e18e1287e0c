#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/PixelFormat.h"

namespace platform::media {

enum class CVPixelBufferLockFlags : uint64_t { readWrite = 0, readOnly = 1 };

// Creation attributes of a pixel buffer (the platform's attributes dictionary, reduced to the keys
// used here). They change nothing in memory; the buffer keeps them so that callers can be checked.
struct CVPixelBufferAttributes {
    // The IOSurface-properties key holding an empty dictionary: an IOSurface-backed buffer.
    bool ioSurfaceProperties = false;
    bool operator==(const CVPixelBufferAttributes&) const = default;
};

// An image in memory: one plane for packed formats (BGRA, ARGB, one-component and depth
// formats), two for bi-planar 4:2:0 (NV12: luma, interleaved CbCr), three for planar 4:2:0
// (I420: Y, Cb, Cr). As on the platform, a packed buffer reports zero planes (planeCount() == 0)
// and is reached through baseAddress()/bytesPerRow(). Rows are padded to 64 bytes. Chroma planes
// of odd sizes round up. Memory is zeroed at creation.
//
// Locking follows the platform: lock before touching the bytes, unlock with the same flags;
// unlocking a buffer that is not locked fails. The lock is a usage count, not a mutex: the caller
// coordinates writers. Held through std::shared_ptr; the pixel bytes live as long as the buffer.
class CVPixelBuffer {
public:
    // Largest side accepted by create().
    static constexpr int kMaxSide = 16384;

    // Nothing for an unsupported format or a side outside 1...kMaxSide.
    static std::shared_ptr<CVPixelBuffer> create(int width, int height, OSType pixelFormat);
    static std::shared_ptr<CVPixelBuffer> create(int width, int height, OSType pixelFormat,
                                                 const CVPixelBufferAttributes& attributes);
    static bool isSupportedPixelFormat(OSType pixelFormat);

    int width() const { return width_; }
    int height() const { return height_; }
    OSType pixelFormatType() const { return format_; }
    bool isPlanar() const { return planar_; }
    const CVPixelBufferAttributes& attributes() const { return attributes_; }
    bool isIOSurfaceBacked() const { return attributes_.ioSurfaceProperties; }

    // 0 for packed formats.
    size_t planeCount() const { return planar_ ? planes_.size() : 0; }
    // Plane accessors give nullptr / 0 for an index outside planeCount().
    uint8_t* baseAddressOfPlane(size_t plane);
    const uint8_t* baseAddressOfPlane(size_t plane) const;
    int widthOfPlane(size_t plane) const;
    int heightOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const;

    // The first (for packed formats the only) plane.
    uint8_t* baseAddress() { return data_.get() + planes_[0].offset; }
    const uint8_t* baseAddress() const { return data_.get() + planes_[0].offset; }
    size_t bytesPerRow() const { return planes_[0].bytesPerRow; }
    // Total bytes of all planes, row padding included.
    size_t dataSize() const { return size_; }

    // Give false on a mismatched unlock (no lock held with those flags).
    bool lockBaseAddress(CVPixelBufferLockFlags flags);
    bool unlockBaseAddress(CVPixelBufferLockFlags flags);
    bool isLocked() const { return readLocks_.load() + writeLocks_.load() > 0; }

private:
    struct Plane {
        size_t offset;
        int width;
        int height;
        size_t bytesPerRow;
    };
    CVPixelBuffer() = default;

    int width_ = 0;
    int height_ = 0;
    OSType format_ = 0;
    bool planar_ = false;
    CVPixelBufferAttributes attributes_;
    std::vector<Plane> planes_;
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    std::atomic<int> readLocks_{0};
    std::atomic<int> writeLocks_{0};
};

// Locks a buffer for the lifetime of the object.
class CVPixelBufferLock {
public:
    CVPixelBufferLock(CVPixelBuffer& buffer, CVPixelBufferLockFlags flags) : buffer_(buffer), flags_(flags) {
        buffer_.lockBaseAddress(flags_);
    }
    ~CVPixelBufferLock() { buffer_.unlockBaseAddress(flags_); }
    CVPixelBufferLock(const CVPixelBufferLock&) = delete;
    CVPixelBufferLock& operator=(const CVPixelBufferLock&) = delete;

private:
    CVPixelBuffer& buffer_;
    CVPixelBufferLockFlags flags_;
};

}  // namespace platform::media
