#pragma once
// Pixel buffers of video frames: I420 and NV12, held by shared_ptr and shared between frames.
// Buffers made here are backed by libwebrtc's own buffers, so handing them to a video source
// copies nothing. Another layer may derive its own RTCVideoFrameBuffer (nativeBuffer() stays
// null); the layer then converts it with toI420() when it needs the pixels.

#include <cstdint>
#include <memory>
#include <optional>

namespace platform::webrtc {

class RTCI420Buffer;

// The planes of a buffer whose pixels live in another layer's memory (an NV12 pixel buffer, for
// example), offered so that this layer can hand them to libwebrtc without copying. `owner` keeps
// the memory alive and unchanged for as long as libwebrtc holds the planes.
struct RTCBorrowedNV12Planes {
  int width = 0;
  int height = 0;
  const uint8_t* dataY = nullptr;
  int strideY = 0;
  const uint8_t* dataUV = nullptr;
  int strideUV = 0;
  std::shared_ptr<const void> owner;
};

class RTCVideoFrameBuffer {
 public:
  // libwebrtc's buffer behind this one; opaque outside the layer.
  struct Native;

  virtual ~RTCVideoFrameBuffer() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::shared_ptr<RTCI420Buffer> toI420() const = 0;
  virtual const Native* nativeBuffer() const { return nullptr; }
  // NV12 planes a foreign buffer lends without a copy; none by default (then toI420() is used).
  virtual std::optional<RTCBorrowedNV12Planes> borrowedNV12Planes() const { return std::nullopt; }
};

class RTCI420Buffer : public RTCVideoFrameBuffer {
 public:
  // A new buffer of the given size; its planes are uninitialised. Sizes must be positive.
  static std::shared_ptr<RTCI420Buffer> create(int width, int height);
  // A new buffer holding a copy of the planes.
  static std::shared_ptr<RTCI420Buffer> create(int width, int height, const uint8_t* dataY, int strideY,
                                               const uint8_t* dataU, int strideU, const uint8_t* dataV,
                                               int strideV);
  explicit RTCI420Buffer(std::unique_ptr<Native> native);
  ~RTCI420Buffer() override;

  int width() const override;
  int height() const override;
  int chromaWidth() const;
  int chromaHeight() const;
  const uint8_t* dataY() const;
  const uint8_t* dataU() const;
  const uint8_t* dataV() const;
  int strideY() const;
  int strideU() const;
  int strideV() const;
  // Writable planes; null for a buffer that came from a decoder (those are read-only).
  uint8_t* mutableDataY();
  uint8_t* mutableDataU();
  uint8_t* mutableDataV();

  std::shared_ptr<RTCI420Buffer> toI420() const override;
  const Native* nativeBuffer() const override { return native_.get(); }

 private:
  std::unique_ptr<Native> native_;
};

class RTCNV12Buffer : public RTCVideoFrameBuffer {
 public:
  static std::shared_ptr<RTCNV12Buffer> create(int width, int height);
  static std::shared_ptr<RTCNV12Buffer> create(int width, int height, const uint8_t* dataY, int strideY,
                                               const uint8_t* dataUV, int strideUV);
  explicit RTCNV12Buffer(std::unique_ptr<Native> native);
  ~RTCNV12Buffer() override;

  int width() const override;
  int height() const override;
  const uint8_t* dataY() const;
  const uint8_t* dataUV() const;
  int strideY() const;
  int strideUV() const;
  uint8_t* mutableDataY();
  uint8_t* mutableDataUV();
  // Whether this object is the only holder of its pixels: no frame handed to libwebrtc (an
  // encoder's queue, a renderer) still holds them, so they may be written again. Only for buffers
  // made by create(width, height) (false for others), and only while no other thread uses this
  // object (a pool that holds it alone asks before reuse).
  bool holdsPixelsAlone();

  std::shared_ptr<RTCI420Buffer> toI420() const override;
  const Native* nativeBuffer() const override { return native_.get(); }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace platform::webrtc
