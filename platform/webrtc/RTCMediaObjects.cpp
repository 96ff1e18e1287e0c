// Frames, buffers, sources, tracks, streams, RTP senders/receivers/transceivers and data
// channels over libwebrtc. Kept in one translation unit to keep libwebrtc's headers out of
// as many compilations as possible.

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <algorithm>
#include <limits>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "rtc_base/ref_counted_object.h"
#include "rtc_base/time_utils.h"
#include "libyuv/convert.h"
#include "platform/webrtc/RTCVideoContentHint.h"
#include "platform/webrtc/native/Native.h"

namespace platform::webrtc {

// ======================================================================= buffers and frames

namespace {
// Wraps a libwebrtc buffer in a fresh Native that shares ownership of it. Only `buffer` is filled,
// so the mutable accessors return null unless the caller also sets the writable reference.
template <class T>
std::unique_ptr<RTCVideoFrameBuffer::Native> nativeOf(rtc::scoped_refptr<T> buffer) {
  auto n = std::make_unique<RTCVideoFrameBuffer::Native>();
  n->buffer = buffer;
  return n;
}
// Valid only when the buffer really is I420. The result refers into the buffer, so it lives no
// longer than the last holder of that buffer.
const ::webrtc::I420BufferInterface& i420Of(const RTCVideoFrameBuffer::Native& n) { return *n.buffer->GetI420(); }
const ::webrtc::NV12BufferInterface& nv12Of(const RTCVideoFrameBuffer::Native& n) { return *n.buffer->GetNV12(); }
}  // namespace

RTCI420Buffer::RTCI420Buffer(std::unique_ptr<Native> native) : native_(std::move(native)) {}
RTCI420Buffer::~RTCI420Buffer() = default;

// The pixels are allocated but not filled; the caller writes them through the mutable pointers.
// The same memory is stored under its general and its writable type.
std::shared_ptr<RTCI420Buffer> RTCI420Buffer::create(int width, int height) {
  auto b = ::webrtc::I420Buffer::Create(width, height);
  auto n = nativeOf(b);
  n->writableI420 = b;
  return std::make_shared<RTCI420Buffer>(std::move(n));
}

// Copies the three planes, so the caller's memory need not outlive the call. The new buffer has
// strides of its own, which can differ from those passed in, so readers must ask strideY(),
// strideU() and strideV().
std::shared_ptr<RTCI420Buffer> RTCI420Buffer::create(int width, int height, const uint8_t* dataY, int strideY,
                                                     const uint8_t* dataU, int strideU, const uint8_t* dataV,
                                                     int strideV) {
  auto b = ::webrtc::I420Buffer::Copy(width, height, dataY, strideY, dataU, strideU, dataV, strideV);
  auto n = nativeOf(b);
  n->writableI420 = b;
  return std::make_shared<RTCI420Buffer>(std::move(n));
}

int RTCI420Buffer::width() const { return native_->buffer->width(); }
int RTCI420Buffer::height() const { return native_->buffer->height(); }
// Chroma sizes round up: a 5x5 picture has 3x3 chroma samples.
int RTCI420Buffer::chromaWidth() const { return i420Of(*native_).ChromaWidth(); }
int RTCI420Buffer::chromaHeight() const { return i420Of(*native_).ChromaHeight(); }
const uint8_t* RTCI420Buffer::dataY() const { return i420Of(*native_).DataY(); }
const uint8_t* RTCI420Buffer::dataU() const { return i420Of(*native_).DataU(); }
const uint8_t* RTCI420Buffer::dataV() const { return i420Of(*native_).DataV(); }
int RTCI420Buffer::strideY() const { return i420Of(*native_).StrideY(); }
int RTCI420Buffer::strideU() const { return i420Of(*native_).StrideU(); }
int RTCI420Buffer::strideV() const { return i420Of(*native_).StrideV(); }
// Null for a buffer that came through fromNativeBuffer(), whose pixels other holders may be
// reading. Callers must test the pointer before writing.
uint8_t* RTCI420Buffer::mutableDataY() { return native_->writableI420 ? native_->writableI420->MutableDataY() : nullptr; }
uint8_t* RTCI420Buffer::mutableDataU() { return native_->writableI420 ? native_->writableI420->MutableDataU() : nullptr; }
uint8_t* RTCI420Buffer::mutableDataV() { return native_->writableI420 ? native_->writableI420->MutableDataV() : nullptr; }

// Copies the references, not the pixels. The result shares memory with this buffer, so a write
// through either one shows in both.
std::shared_ptr<RTCI420Buffer> RTCI420Buffer::toI420() const {
  auto n = std::make_unique<Native>(*native_);
  return std::make_shared<RTCI420Buffer>(std::move(n));
}

RTCNV12Buffer::RTCNV12Buffer(std::unique_ptr<Native> native) : native_(std::move(native)) {}
RTCNV12Buffer::~RTCNV12Buffer() = default;

std::shared_ptr<RTCNV12Buffer> RTCNV12Buffer::create(int width, int height) {
  // Made as NV12Buffer::Create makes it, keeping the counted type so that holdsPixelsAlone() can ask.
  auto* counted = new rtc::RefCountedObject<::webrtc::NV12Buffer>(width, height);
  // A RefCountedObject starts without references, so this scoped_refptr takes the first. The raw
  // `counted` pointer stored below owns nothing; it stays valid because writableNV12 holds the
  // object.
  rtc::scoped_refptr<::webrtc::NV12Buffer> b(counted);
  auto n = nativeOf(b);
  n->writableNV12 = b;
  n->countedNV12 = counted;
  return std::make_shared<RTCNV12Buffer>(std::move(n));
}

// True when nobody outside native_ refers to the pixels, so a producer may overwrite them for its
// next frame. It empties `buffer` for a moment, so no other thread may use this object meanwhile.
// Buffers made by copying planes or received from libwebrtc have no countedNV12 and answer false.
bool RTCNV12Buffer::holdsPixelsAlone() {
  const auto* counted = native_->countedNV12;
  if (!counted) return false;
  // native_ holds the pixels twice (`buffer` and `writableNV12`); drop one to ask whether any frame
  // handed to libwebrtc still holds them. HasOneRef's acquire pairs with the last other holder's
  // release, so writing the pixels afterwards cannot race with its reads.
  native_->buffer = nullptr;
  // With one frame still queued in an encoder the count was 3 and is 2 here, so the answer is
  // false; with no such frame it went from 2 to 1.
  const bool alone = counted->HasOneRef();
  native_->buffer = native_->writableNV12;
  return alone;
}

std::shared_ptr<RTCNV12Buffer> RTCNV12Buffer::create(int width, int height, const uint8_t* dataY, int strideY,
                                                     const uint8_t* dataUV, int strideUV) {
  auto b = ::webrtc::NV12Buffer::Create(width, height);
  // Goes row by row because the two strides can differ. Only `width` bytes of each row are copied,
  // so padding at the end of a source row is not read.
  for (int row = 0; row < height; ++row) {
    std::copy_n(dataY + static_cast<size_t>(row) * strideY, width, b->MutableDataY() + static_cast<size_t>(row) * b->StrideY());
  }
  // Chroma rows and columns are halved rounding up, with two bytes per U/V pair. A 5x3 picture has
  // (3 + 1) / 2 = 2 chroma rows of ((5 + 1) / 2) * 2 = 6 bytes, one byte more than its luma rows,
  // and dataUV must supply them.
  const int chromaRows = (height + 1) / 2;
  const int chromaBytes = ((width + 1) / 2) * 2;
  for (int row = 0; row < chromaRows; ++row) {
    std::copy_n(dataUV + static_cast<size_t>(row) * strideUV, chromaBytes,
                b->MutableDataUV() + static_cast<size_t>(row) * b->StrideUV());
  }
  auto n = nativeOf(b);
  n->writableNV12 = b;
  return std::make_shared<RTCNV12Buffer>(std::move(n));
}

int RTCNV12Buffer::width() const { return native_->buffer->width(); }
int RTCNV12Buffer::height() const { return native_->buffer->height(); }
const uint8_t* RTCNV12Buffer::dataY() const { return nv12Of(*native_).DataY(); }
const uint8_t* RTCNV12Buffer::dataUV() const { return nv12Of(*native_).DataUV(); }
int RTCNV12Buffer::strideY() const { return nv12Of(*native_).StrideY(); }
int RTCNV12Buffer::strideUV() const { return nv12Of(*native_).StrideUV(); }
uint8_t* RTCNV12Buffer::mutableDataY() { return native_->writableNV12 ? native_->writableNV12->MutableDataY() : nullptr; }
uint8_t* RTCNV12Buffer::mutableDataUV() { return native_->writableNV12 ? native_->writableNV12->MutableDataUV() : nullptr; }

// Converts into newly made I420 pixels, unlike RTCI420Buffer::toI420(), which shares them. No
// writable reference is set, so the result's mutable pointers are null.
std::shared_ptr<RTCI420Buffer> RTCNV12Buffer::toI420() const {
  return std::make_shared<RTCI420Buffer>(nativeOf(native_->buffer->ToI420()));
}

namespace {
// NV12 planes lent by another layer, handed to libwebrtc as they are. The owner keeps them alive.
// A source may lend the object again for the next frame once nobody else holds it (lend()).
class BorrowedNV12Buffer : public ::webrtc::NV12BufferInterface {
 public:
  explicit BorrowedNV12Buffer(RTCBorrowedNV12Planes planes) : planes_(std::move(planes)) {}
  int width() const override { return planes_.width; }
  int height() const override { return planes_.height; }
  const uint8_t* DataY() const override { return planes_.dataY; }
  const uint8_t* DataUV() const override { return planes_.dataUV; }
  int StrideY() const override { return planes_.strideY; }
  int StrideUV() const override { return planes_.strideUV; }
  // Serves a consumer that cannot read NV12. The result owns its pixels, so it stays valid after
  // the lender has taken the planes back.
  rtc::scoped_refptr<::webrtc::I420BufferInterface> ToI420() override {
    auto i420 = ::webrtc::I420Buffer::Create(planes_.width, planes_.height);
    libyuv::NV12ToI420(planes_.dataY, planes_.strideY, planes_.dataUV, planes_.strideUV, i420->MutableDataY(),
                       i420->StrideY(), i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(), i420->StrideV(),
                       planes_.width, planes_.height);
    return i420;
  }
  // Only for an object its caller holds alone: no frame may see the planes change.
  void lend(RTCBorrowedNV12Planes planes) { planes_ = std::move(planes); }

 private:
  RTCBorrowedNV12Planes planes_;
};
using CountedBorrowedNV12Buffer = rtc::RefCountedObject<BorrowedNV12Buffer>;

// Checks the size and the two pointers only; correct strides are the lender's duty. An empty
// planes value fails here and is not wrapped.
bool lendable(const RTCBorrowedNV12Planes& planes) {
  return planes.width > 0 && planes.height > 0 && planes.dataY && planes.dataUV;
}
}  // namespace

// Tries the cheapest form first: an existing libwebrtc buffer is shared, borrowed planes are
// wrapped without a copy, and anything else, unusable planes included, is converted to I420.
// Returns null when the conversion gives nothing, so callers must test the result.
rtc::scoped_refptr<::webrtc::VideoFrameBuffer> toNativeBuffer(const RTCVideoFrameBuffer& buffer) {
  if (const auto* n = buffer.nativeBuffer()) return n->buffer;
  if (auto planes = buffer.borrowedNV12Planes()) {
    if (lendable(*planes)) return rtc::make_ref_counted<BorrowedNV12Buffer>(std::move(*planes));
  }
  auto i420 = buffer.toI420();
  if (!i420 || !i420->nativeBuffer()) return nullptr;
  return i420->nativeBuffer()->buffer;
}

// I420 and NV12 buffers are wrapped with their pixels shared, hence read-only for the receiver.
// Null in gives null out.
std::shared_ptr<RTCVideoFrameBuffer> fromNativeBuffer(rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer) {
  if (!buffer) return nullptr;
  switch (buffer->type()) {
    case ::webrtc::VideoFrameBuffer::Type::kI420:
      return std::make_shared<RTCI420Buffer>(nativeOf(buffer));
    case ::webrtc::VideoFrameBuffer::Type::kNV12:
      return std::make_shared<RTCNV12Buffer>(nativeOf(buffer));
    // Other kinds have no wrapper class here and are converted on each call. ToI420() can fail,
    // for instance for a texture that cannot be read back, and the caller then gets null.
    default: {
      auto i420 = buffer->ToI420();
      if (!i420) return nullptr;
      return std::make_shared<RTCI420Buffer>(nativeOf(i420));
    }
  }
}

// Microseconds become nanoseconds: 5 us is reported as 5000 ns. The rotation cast relies on both
// enums using the degrees as their values. The frame carries a null buffer when the conversion
// failed.
RTCVideoFrame fromNativeFrame(const ::webrtc::VideoFrame& frame) {
  return RTCVideoFrame(fromNativeBuffer(frame.video_frame_buffer()), static_cast<RTCVideoRotation>(frame.rotation()),
                       frame.timestamp_us() * 1000);
}

// ======================================================================= sources

rtc::scoped_refptr<::webrtc::VideoFrameBuffer> VideoSourceAdapter::takeIdleBorrowed() {
  // Works as a try-lock on a one-element cache. A true result means that another thread is at the
  // slot; the caller then gets null and makes a new wrapper instead of waiting. The move empties
  // the slot, so a cached wrapper goes to one taker.
  if (idleBorrowedBusy_.exchange(true, std::memory_order_acquire)) return nullptr;
  auto buffer = std::move(idleBorrowed_);
  idleBorrowedBusy_.store(false, std::memory_order_release);
  return buffer;
}

void VideoSourceAdapter::keepIdleBorrowed(rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer) {
  // When the slot is busy or already filled, the wrapper is simply released as `buffer` goes out
  // of scope. That costs a later allocation and nothing else.
  if (idleBorrowedBusy_.exchange(true, std::memory_order_acquire)) return;
  if (!idleBorrowed_) idleBorrowed_ = std::move(buffer);
  idleBorrowedBusy_.store(false, std::memory_order_release);
}

namespace {
// Tells whether the combined wishes of the sinks limit anything. Default wants give false, since
// their limits are the largest int and their alignment is 1. A cap of 640 * 360 = 230400 pixels
// gives true and sends the frames through the adapter.
bool constrains(const rtc::VideoSinkWants& wants) {
  return wants.max_pixel_count < std::numeric_limits<int>::max() || wants.target_pixel_count.has_value() ||
         wants.max_framerate_fps < std::numeric_limits<int>::max() || wants.resolution_alignment > 1 ||
         wants.requested_resolution.has_value();
}
}  // namespace

// Publishes the sinks' combined wishes as atomics, so that the frame path reads them without
// sinksMutex_. The caller holds that mutex, which keeps two changes from publishing in mixed
// order. The adapter is updated before sinksConstrain_ is stored, so a frame that sees the flag
// finds the new limits in force.
void VideoSourceAdapter::sinksChanged() {
  const rtc::VideoSinkWants wants = broadcaster_.wants();
  videoAdapter_.OnSinkWants(wants);
  applyRotation_.store(wants.rotation_applied, std::memory_order_relaxed);
  sinksConstrain_.store(constrains(wants), std::memory_order_release);
  frameWanted_.store(broadcaster_.frame_wanted(), std::memory_order_release);
}

void VideoSourceAdapter::AddOrUpdateSink(rtc::VideoSinkInterface<::webrtc::VideoFrame>* sink,
                                         const rtc::VideoSinkWants& wants) {
  std::lock_guard lock(sinksMutex_);
  broadcaster_.AddOrUpdateSink(sink, wants);
  sinksChanged();
}

void VideoSourceAdapter::RemoveSink(rtc::VideoSinkInterface<::webrtc::VideoFrame>* sink) {
  std::lock_guard lock(sinksMutex_);
  broadcaster_.RemoveSink(sink);
  // Recomputing here lifts the limits that only the removed sink had asked for. After the last
  // sink has gone, frames are no longer wanted and are dropped before a buffer is made for them.
  sinksChanged();
}

// Reports the size of the last frame offered, before cropping or scaling and whether or not a sink
// wanted it. Both halves come from a single load, so a width cannot be paired with another frame's
// height. Zero means that no frame has come yet, and `stats` is then left untouched.
bool VideoSourceAdapter::GetStats(Stats* stats) {
  const uint64_t size = lastInputSize_.load(std::memory_order_relaxed);
  if (size == 0) return false;
  stats->input_width = static_cast<int>(size >> 32);
  stats->input_height = static_cast<int>(size & 0xFFFFFFFFu);
  return true;
}

void VideoSourceAdapter::broadcast(const ::webrtc::VideoFrame& frame) {
  // A sink that wants frames upright gets plain-memory frames rotated here (native buffers are
  // left to the sink), as libwebrtc's own capture sources do.
  if (frame.rotation() != ::webrtc::kVideoRotation_0 && applyRotation_.load(std::memory_order_relaxed) &&
      frame.video_frame_buffer()->type() == ::webrtc::VideoFrameBuffer::Type::kI420) {
    ::webrtc::VideoFrame upright(frame);
    // Rotate() makes a new buffer, so the incoming pixels, which others may share, are not
    // changed. A 1280x720 frame at 90 degrees leaves as 720x1280.
    upright.set_video_frame_buffer(::webrtc::I420Buffer::Rotate(*frame.video_frame_buffer()->GetI420(), frame.rotation()));
    // The pixels are turned already; a rotation left in the frame would make the sink turn them
    // again.
    upright.set_rotation(::webrtc::kVideoRotation_0);
    broadcaster_.OnFrame(upright);
    return;
  }
  broadcaster_.OnFrame(frame);
}

// The common path of both deliver() overloads: note the size, stop if no sink wants frames, let
// the adapter choose crop, size and rate, then make the buffer and send it. makeBuffer runs only
// after those checks, so a dropped frame costs no wrapping or conversion.
template <class MakeBuffer>
void VideoSourceAdapter::adaptAndBroadcast(int width, int height, RTCVideoRotation rotation, int64_t timeStampNs,
                                           MakeBuffer&& makeBuffer) {
  if (width <= 0 || height <= 0) return;
  const int64_t timestampUs = timeStampNs / 1000;
  // Width goes in the upper 32 bits and height in the lower: 1280x720 becomes 0x500000002D0.
  // Positive sizes cannot give 0, which GetStats() reads as no frame yet.
  const uint64_t size = (static_cast<uint64_t>(width) << 32) | static_cast<uint32_t>(height);
  if (lastInputSize_.load(std::memory_order_relaxed) != size) lastInputSize_.store(size, std::memory_order_relaxed);
  // Stands after the size has been noted, so GetStats() has an answer even while no sink is
  // attached.
  if (!frameWanted_.load(std::memory_order_acquire)) return;
  int adaptedWidth = width, adaptedHeight = height, cropWidth = width, cropHeight = height, cropX = 0, cropY = 0;
  // Nothing asks for another size or rate: the frame goes out as it is, without the adapter.
  if (formatRequested_.load(std::memory_order_acquire) || sinksConstrain_.load(std::memory_order_acquire)) {
    if (!videoAdapter_.AdaptFrameResolution(width, height, timestampUs * rtc::kNumNanosecsPerMicrosec, &cropWidth,
                                            &cropHeight, &adaptedWidth, &adaptedHeight)) {
      // Lets the sinks know that a frame was captured but not sent, so they can account for the
      // gap.
      broadcaster_.OnDiscardedFrame();
      return;  // dropped by the frame-rate limit
    }
    // Centres the crop: 1280x720 cropped to 960x720 gives cropX = (1280 - 960) / 2 = 160 and cropY
    // = 0.
    cropX = (width - cropWidth) / 2;
    cropY = (height - cropHeight) / 2;
  }
  // `borrowed` is this source's own wrapper of borrowed planes while `buffer` holds it.
  CountedBorrowedNV12Buffer* borrowed = nullptr;
  // makeBuffer sets `borrowed` only when it wraps planes; for a shared or converted buffer it
  // stays null and the reuse step at the end is skipped.
  rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer = makeBuffer(borrowed);
  if (!buffer) return;
  // False when the adapter was not used or changed nothing, and the pixels then go out without a
  // copy.
  if (adaptedWidth != width || adaptedHeight != height || cropWidth != width || cropHeight != height) {
    borrowed = nullptr;  // the scaled copy is sent; the wrapper goes with `buffer`
    buffer = buffer->CropAndScale(cropX, cropY, cropWidth, cropHeight, adaptedWidth, adaptedHeight);
    if (!buffer) return;
  }
  // The frame is a temporary that shares `buffer` and is gone at the end of this statement. From
  // then on any reference besides `buffer` belongs to a sink, which is what the HasOneRef() test
  // below relies on.
  broadcast(::webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_rotation(static_cast<::webrtc::VideoRotation>(rotation))
                .set_timestamp_us(timestampUs)
                .build());
  // A sink that keeps the frame (an encoder's queue, a renderer) holds the wrapper and with it the
  // pixels; the wrapper is then left to it. One that nobody else holds can be reused: it lets the
  // pixels go now, so an idle wrapper never keeps a capturer's buffer from its pool.
  if (borrowed && borrowed->HasOneRef()) {
    // Must come before the wrapper is put in the slot, because another thread may take it from
    // there at once and lend it new planes.
    borrowed->lend({});
    keepIdleBorrowed(std::move(buffer));
  }
}

namespace {
// The wrapper of borrowed planes for one frame: an idle one of the source's when there is one.
template <class TakeIdle>
rtc::scoped_refptr<::webrtc::VideoFrameBuffer> wrapBorrowed(RTCBorrowedNV12Planes&& planes, TakeIdle&& takeIdle,
                                                            CountedBorrowedNV12Buffer*& borrowed) {
  auto idle = takeIdle();
  if (idle) {
    // The cast holds because adaptAndBroadcast() keeps only wrappers that `borrowed` pointed to.
    // One taken from the slot has no other holder, which is the condition lend() sets.
    borrowed = static_cast<CountedBorrowedNV12Buffer*>(idle.get());
    borrowed->lend(std::move(planes));
    return idle;
  }
  // The object starts without references and the scoped_refptr returned next takes the first.
  // `borrowed` is a plain alias, valid only while the caller keeps that result.
  borrowed = new CountedBorrowedNV12Buffer(std::move(planes));
  return rtc::scoped_refptr<::webrtc::VideoFrameBuffer>(borrowed);
}
}  // namespace

void VideoSourceAdapter::deliver(const RTCVideoFrame& frame) {
  if (!frame.buffer()) return;
  adaptAndBroadcast(frame.width(), frame.height(), frame.rotation(), frame.timeStampNs(),
                    [&](CountedBorrowedNV12Buffer*& borrowed) -> rtc::scoped_refptr<::webrtc::VideoFrameBuffer> {
                      // Same order of preference as toNativeBuffer(), except that borrowed planes
                      // use the source's reusable wrapper, which saves an allocation per frame
                      // when the sinks let go in time.
                      if (const auto* n = frame.buffer()->nativeBuffer()) return n->buffer;
                      if (auto planes = frame.buffer()->borrowedNV12Planes(); planes && lendable(*planes)) {
                        return wrapBorrowed(std::move(*planes), [this] { return takeIdleBorrowed(); }, borrowed);
                      }
                      return toNativeBuffer(*frame.buffer());
                    });
}

// The planes are moved out only if the frame gets as far as being wrapped. If they are unusable,
// no sink wants frames or the rate limit drops the frame, the caller's value stays as it was.
void VideoSourceAdapter::deliver(RTCBorrowedNV12Planes& planes, RTCVideoRotation rotation, int64_t timeStampNs) {
  if (!lendable(planes)) return;
  adaptAndBroadcast(planes.width, planes.height, rotation, timeStampNs,
                    [&](CountedBorrowedNV12Buffer*& borrowed) -> rtc::scoped_refptr<::webrtc::VideoFrameBuffer> {
                      return wrapBorrowed(std::move(planes), [this] { return takeIdleBorrowed(); }, borrowed);
                    });
}

// A value of zero or less in any argument makes the call do nothing, so an earlier request stays
// in force. The pair is the aspect ratio to crop to and the product is the pixel limit: 640 and
// 360 ask for 16:9 and at most 230400 pixels.
void VideoSourceAdapter::adaptOutputFormat(int width, int height, int fps) {
  if (width <= 0 || height <= 0 || fps <= 0) return;
  videoAdapter_.OnOutputFormatRequest(std::make_pair(width, height), width * height, fps);
  // Stored after the adapter has the request, so a frame that sees the flag is adapted to the new
  // format.
  formatRequested_.store(true, std::memory_order_release);
}

RTCVideoSource::RTCVideoSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCVideoSource::~RTCVideoSource() = default;
// The cast needs RTCSourceState to list its values in libwebrtc's order.
RTCSourceState RTCVideoSource::state() const { return static_cast<RTCSourceState>(impl_->adapter->state()); }
bool RTCVideoSource::isScreenCast() const { return impl_->adapter->is_screencast(); }
void RTCVideoSource::adaptOutputFormat(int width, int height, int fps) {
  impl_->adapter->adaptOutputFormat(width, height, fps);
}
void RTCVideoSource::capturer(const std::shared_ptr<RTCVideoCapturer>&, const RTCVideoFrame& frame) {
  impl_->adapter->deliver(frame);
}
// Returns true even for a frame that was dropped, so the caller cannot tell from it whether a sink
// received anything.
bool RTCVideoSource::capturerNV12(const std::shared_ptr<RTCVideoCapturer>&, RTCBorrowedNV12Planes& planes,
                                  RTCVideoRotation rotation, int64_t timeStampNs) {
  impl_->adapter->deliver(planes, rotation, timeStampNs);
  return true;
}

RTCAudioSource::RTCAudioSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCAudioSource::~RTCAudioSource() = default;
RTCSourceState RTCAudioSource::state() const { return static_cast<RTCSourceState>(impl_->source->state()); }
double RTCAudioSource::volume() const { return impl_->volume.load(); }
// Keeps the value for volume(), which answers from this copy and not from libwebrtc. The number is
// passed on as it is, without a range check.
void RTCAudioSource::setVolume(double volume) {
  impl_->volume = volume;
  impl_->source->SetVolume(volume);
}

// ======================================================================= tracks

// Hands libwebrtc's frames to one renderer, which is held weakly.
class RendererSink : public rtc::VideoSinkInterface<::webrtc::VideoFrame> {
 public:
  RendererSink(std::weak_ptr<RTCVideoRenderer> renderer, const RTCVideoSinkWants& wants)
      : renderer_(std::move(renderer)) {
    setWants(wants);
  }
  void OnFrame(const ::webrtc::VideoFrame& frame) override {
    // The strong reference keeps the renderer alive until the call ends. Once the renderer is gone
    // its frames are skipped, and the sink itself stays until add(), remove() or the track's
    // destructor clears it away.
    auto renderer = renderer_.lock();
    if (!renderer) return;
    // A quarter turn swaps the sides: a 1280x720 frame at 90 degrees is announced as 720x1280, the
    // size of the picture as seen upright.
    const bool rotated = frame.rotation() == ::webrtc::kVideoRotation_90 || frame.rotation() == ::webrtc::kVideoRotation_270;
    RTCSize size{static_cast<double>(rotated ? frame.height() : frame.width()),
                 static_cast<double>(rotated ? frame.width() : frame.height())};
    if (!(size == lastSize_)) {  // only libwebrtc's delivering thread touches lastSize_
      lastSize_ = size;
      // Called before the first frame of a new size, so the renderer can lay itself out before it
      // draws.
      renderer->setSize(size);
    }
    renderer->renderFrame(fromNativeFrame(frame));
  }
  // An expired renderer locks to null and would match a null argument, so add() and remove() turn
  // null away before they ask.
  bool holds(const RTCVideoRenderer* r) const { return renderer_.lock().get() == r; }
  bool expired() const { return renderer_.expired(); }
  // Changed only under the track's mutex, read there too.
  const rtc::VideoSinkWants& wants() const { return wants_; }
  // Limits of zero or less are raised to 1. The other wants keep libwebrtc's defaults. A change
  // reaches an attached sink only through another AddOrUpdateSink() call.
  void setWants(const RTCVideoSinkWants& wants) {
    wants_.max_pixel_count = std::max(1, wants.maxPixelCount);
    wants_.max_framerate_fps = std::max(1, wants.maxFramerate);
  }

 private:
  std::weak_ptr<RTCVideoRenderer> renderer_;
  rtc::VideoSinkWants wants_;
  RTCSize lastSize_;
};

namespace {
std::mutex& trackRegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<const void*, std::weak_ptr<RTCMediaStreamTrack>>& trackRegistry() {
  // The map is allocated once and not freed, so a track destroyed during process exit still finds
  // it. Its weak values keep no track alive.
  static auto* registry = new std::map<const void*, std::weak_ptr<RTCMediaStreamTrack>>();
  return *registry;
}
::webrtc::VideoTrackInterface* asVideo(const RTCMediaStreamTrack::Impl& impl) {
  // An unchecked downcast, right only for a video track. wrapTrack() sees to that by making an
  // RTCVideoTrack only when the kind is not audio.
  return static_cast<::webrtc::VideoTrackInterface*>(impl.track.get());
}
}  // namespace

// Returns the live wrapper of a native track, or makes one. Sharing it matters because the wrapper
// holds the sinks and the shouldReceive setting, which two wrappers of one track would keep apart.
// The source arguments count only when the wrapper is made; for an existing one they are ignored.
std::shared_ptr<RTCMediaStreamTrack> wrapTrack(rtc::scoped_refptr<::webrtc::MediaStreamTrackInterface> track,
                                               std::shared_ptr<RTCVideoSource> videoSource,
                                               std::shared_ptr<RTCAudioSource> audioSource) {
  if (!track) return nullptr;
  std::lock_guard lock(trackRegistryMutex());
  // Adds an empty slot for an unknown track. The lock is held from here until the slot is filled,
  // so two threads cannot each make a wrapper.
  auto& slot = trackRegistry()[track.get()];
  if (auto existing = slot.lock()) return existing;
  auto impl = std::make_unique<RTCMediaStreamTrack::Impl>();
  impl->track = track;
  impl->videoSource = std::move(videoSource);
  std::shared_ptr<RTCMediaStreamTrack> wrapper;
  if (track->kind() == ::webrtc::MediaStreamTrackInterface::kAudioKind) {
    // No source was passed, as when the track is reached through a receiver or a stream, so one is
    // built around the track's own source. If the track has none, source() returns null.
    if (!audioSource) {
      auto* audio = static_cast<::webrtc::AudioTrackInterface*>(track.get());
      if (auto* src = audio->GetSource()) {
        auto sourceImpl = std::make_unique<RTCAudioSource::Impl>();
        sourceImpl->source = rtc::scoped_refptr<::webrtc::AudioSourceInterface>(src);
        audioSource = std::make_shared<RTCAudioSource>(std::move(sourceImpl));
      }
    }
    impl->audioSource = std::move(audioSource);
    wrapper = std::make_shared<RTCAudioTrack>(std::move(impl));
  } else {
    wrapper = std::make_shared<RTCVideoTrack>(std::move(impl));
  }
  slot = wrapper;
  return wrapper;
}

RTCMediaStreamTrack::RTCMediaStreamTrack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RTCMediaStreamTrack::~RTCMediaStreamTrack() {
  std::lock_guard lock(trackRegistryMutex());
  auto it = trackRegistry().find(impl_->track.get());
  // Erases the slot only if it is expired. Between the release of the last reference and this
  // lock, another thread may have asked wrapTrack() for the same native track, and the slot then
  // points to the new wrapper. impl_ still holds the native track here, so its address cannot have
  // passed to another one.
  if (it != trackRegistry().end() && it->second.expired()) trackRegistry().erase(it);
}

std::string RTCMediaStreamTrack::kind() const { return impl_->track->kind(); }
std::string RTCMediaStreamTrack::trackId() const { return impl_->track->id(); }
bool RTCMediaStreamTrack::isEnabled() const { return impl_->track->enabled(); }
void RTCMediaStreamTrack::setIsEnabled(bool enabled) { impl_->track->set_enabled(enabled); }
RTCMediaStreamTrackState RTCMediaStreamTrack::readyState() const {
  return impl_->track->state() == ::webrtc::MediaStreamTrackInterface::kLive ? RTCMediaStreamTrackState::live
                                                                            : RTCMediaStreamTrackState::ended;
}

RTCAudioTrack::RTCAudioTrack(std::unique_ptr<Impl> impl) : RTCMediaStreamTrack(std::move(impl)) {}
RTCAudioTrack::~RTCAudioTrack() = default;
std::shared_ptr<RTCAudioSource> RTCAudioTrack::source() const { return impl_->audioSource; }

RTCVideoTrack::RTCVideoTrack(std::unique_ptr<Impl> impl) : RTCMediaStreamTrack(std::move(impl)) {}

RTCVideoTrack::~RTCVideoTrack() {
  // Detach every sink before it is freed; libwebrtc holds them as raw pointers.
  std::lock_guard lock(impl_->mutex);
  // With shouldReceive off, setShouldReceive() has already detached the sinks and there is nothing
  // to remove from libwebrtc.
  if (impl_->shouldReceive) {
    for (auto& sink : impl_->sinks) asVideo(*impl_)->RemoveSink(sink.get());
  }
  impl_->sinks.clear();
}

std::shared_ptr<RTCVideoSource> RTCVideoTrack::source() const { return impl_->videoSource; }

void RTCVideoTrack::add(const std::shared_ptr<RTCVideoRenderer>& renderer) { add(renderer, RTCVideoSinkWants()); }

// A renderer has at most one sink: adding it again changes its limits instead of showing each
// frame twice. The mutex covers the search and the change.
void RTCVideoTrack::add(const std::shared_ptr<RTCVideoRenderer>& renderer, const RTCVideoSinkWants& wants) {
  if (!renderer) return;
  std::lock_guard lock(impl_->mutex);
  auto& sinks = impl_->sinks;
  // Drop sinks whose renderer went away.
  for (auto it = sinks.begin(); it != sinks.end();) {
    if ((*it)->expired()) {
      // Must come before erase(), which frees the object that libwebrtc still points to.
      if (impl_->shouldReceive) asVideo(*impl_)->RemoveSink(it->get());
      it = sinks.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& sink : sinks) {
    if (!sink->holds(renderer.get())) continue;
    sink->setWants(wants);
    // libwebrtc knows the sink by its address, so this updates the existing entry with the new
    // limits.
    if (impl_->shouldReceive) asVideo(*impl_)->AddOrUpdateSink(sink.get(), sink->wants());
    return;
  }
  // The sink sits behind a unique_ptr, so the address given to libwebrtc stays the same when the
  // container moves its elements.
  sinks.push_back(std::make_unique<RendererSink>(renderer, wants));
  // While receiving is off the sink is only stored; setShouldReceive(true) attaches it later with
  // these wants.
  if (impl_->shouldReceive) asVideo(*impl_)->AddOrUpdateSink(sinks.back().get(), sinks.back()->wants());
}

void RTCVideoTrack::remove(const std::shared_ptr<RTCVideoRenderer>& renderer) {
  if (!renderer) return;
  std::lock_guard lock(impl_->mutex);
  auto& sinks = impl_->sinks;
  for (auto it = sinks.begin(); it != sinks.end();) {
    // Uses the pass to clear out sinks whose renderers are gone as well. A renderer that was not
    // added changes nothing.
    if ((*it)->holds(renderer.get()) || (*it)->expired()) {
      if (impl_->shouldReceive) asVideo(*impl_)->RemoveSink(it->get());
      it = sinks.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads the hint from the native track on each call, so the wrapper has no copy that could differ.
RTCVideoContentHint contentHint(const RTCVideoTrack& track) {
  switch (asVideo(track.impl())->content_hint()) {
    case ::webrtc::VideoTrackInterface::ContentHint::kFluid: return RTCVideoContentHint::fluid;
    case ::webrtc::VideoTrackInterface::ContentHint::kDetailed: return RTCVideoContentHint::detailed;
    case ::webrtc::VideoTrackInterface::ContentHint::kText: return RTCVideoContentHint::text;
    case ::webrtc::VideoTrackInterface::ContentHint::kNone: break;
  }
  return RTCVideoContentHint::none;
}

void setContentHint(RTCVideoTrack& track, RTCVideoContentHint hint) {
  // Starts from kNone, so a value outside the listed ones clears the hint instead of passing an
  // unknown number on.
  auto native = ::webrtc::VideoTrackInterface::ContentHint::kNone;
  switch (hint) {
    case RTCVideoContentHint::fluid: native = ::webrtc::VideoTrackInterface::ContentHint::kFluid; break;
    case RTCVideoContentHint::detailed: native = ::webrtc::VideoTrackInterface::ContentHint::kDetailed; break;
    case RTCVideoContentHint::text: native = ::webrtc::VideoTrackInterface::ContentHint::kText; break;
    case RTCVideoContentHint::none: break;
  }
  asVideo(track.impl())->set_content_hint(native);
}

void RTCVideoTrack::requestKeyFrame() {
  // A received track's source is a proxy that makes the request on the worker thread.
  if (impl_->videoSource) return;
  if (auto* source = asVideo(*impl_)->GetSource()) source->GenerateKeyFrame();
}

bool RTCVideoTrack::shouldReceive() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shouldReceive;
}

// Switching off detaches the sinks from libwebrtc but keeps them with their wants, so switching on
// brings each renderer back as it was. The early return keeps a repeated call from attaching or
// detaching twice.
void RTCVideoTrack::setShouldReceive(bool shouldReceive) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->shouldReceive == shouldReceive) return;
  impl_->shouldReceive = shouldReceive;
  for (auto& sink : impl_->sinks) {
    if (shouldReceive) {
      asVideo(*impl_)->AddOrUpdateSink(sink.get(), sink->wants());
    } else {
      asVideo(*impl_)->RemoveSink(sink.get());
    }
  }
}

// ======================================================================= streams

std::shared_ptr<RTCMediaStream> wrapStream(rtc::scoped_refptr<::webrtc::MediaStreamInterface> stream) {
  // Each call makes a new wrapper, so two wrappers of one stream differ as pointers; compare
  // streamId() instead.
  if (!stream) return nullptr;
  auto impl = std::make_unique<RTCMediaStream::Impl>();
  impl->stream = std::move(stream);
  return std::make_shared<RTCMediaStream>(std::move(impl));
}

RTCMediaStream::RTCMediaStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCMediaStream::~RTCMediaStream() = default;
std::string RTCMediaStream::streamId() const { return impl_->stream->id(); }

std::vector<std::shared_ptr<RTCAudioTrack>> RTCMediaStream::audioTracks() const {
  std::vector<std::shared_ptr<RTCAudioTrack>> result;
  for (auto& t : impl_->stream->GetAudioTracks()) {
    // The cast holds because wrapTrack() makes an RTCAudioTrack for the audio kind. Going through
    // it also gives the same objects on repeated calls for as long as somebody holds them.
    result.push_back(std::static_pointer_cast<RTCAudioTrack>(wrapTrack(t)));
  }
  return result;
}

std::vector<std::shared_ptr<RTCVideoTrack>> RTCMediaStream::videoTracks() const {
  std::vector<std::shared_ptr<RTCVideoTrack>> result;
  for (auto& t : impl_->stream->GetVideoTracks()) {
    result.push_back(std::static_pointer_cast<RTCVideoTrack>(wrapTrack(t)));
  }
  return result;
}

void RTCMediaStream::addAudioTrack(const std::shared_ptr<RTCAudioTrack>& track) {
  if (!track) return;
  // libwebrtc refuses a track whose id the stream already has. That result is not passed on, so a
  // second add has no visible effect.
  impl_->stream->AddTrack(rtc::scoped_refptr<::webrtc::AudioTrackInterface>(
      static_cast<::webrtc::AudioTrackInterface*>(track->impl().track.get())));
}
void RTCMediaStream::addVideoTrack(const std::shared_ptr<RTCVideoTrack>& track) {
  if (!track) return;
  impl_->stream->AddTrack(rtc::scoped_refptr<::webrtc::VideoTrackInterface>(
      static_cast<::webrtc::VideoTrackInterface*>(track->impl().track.get())));
}
void RTCMediaStream::removeAudioTrack(const std::shared_ptr<RTCAudioTrack>& track) {
  if (!track) return;
  impl_->stream->RemoveTrack(rtc::scoped_refptr<::webrtc::AudioTrackInterface>(
      static_cast<::webrtc::AudioTrackInterface*>(track->impl().track.get())));
}
void RTCMediaStream::removeVideoTrack(const std::shared_ptr<RTCVideoTrack>& track) {
  if (!track) return;
  impl_->stream->RemoveTrack(rtc::scoped_refptr<::webrtc::VideoTrackInterface>(
      static_cast<::webrtc::VideoTrackInterface*>(track->impl().track.get())));
}

// ======================================================================= RTP parameters

std::exception_ptr toException(const ::webrtc::RTCError& error) {
  // A null pointer stands for success. The error type travels as text, which isStaleWrite() later
  // compares.
  if (error.ok()) return nullptr;
  return RTCError::make(::webrtc::ToString(error.type()), error.message());
}

::webrtc::RtpEncodingParameters toNative(const RTCRtpEncodingParameters& e) {
  ::webrtc::RtpEncodingParameters n;
  // An empty rid stands for none, and fromNative() reverses this. Optional limits that the caller
  // left out stay unset in the fresh native value.
  n.rid = e.rid.value_or("");
  n.active = e.isActive;
  if (e.maxBitrateBps) n.max_bitrate_bps = *e.maxBitrateBps;
  if (e.minBitrateBps) n.min_bitrate_bps = *e.minBitrateBps;
  if (e.maxFramerate) n.max_framerate = static_cast<double>(*e.maxFramerate);
  if (e.numTemporalLayers) n.num_temporal_layers = *e.numTemporalLayers;
  if (e.scaleResolutionDownBy) n.scale_resolution_down_by = *e.scaleResolutionDownBy;
  if (e.ssrc) n.ssrc = *e.ssrc;
  n.bitrate_priority = e.bitratePriority;
  // The cast needs RTCPriority to use the same numbers as libwebrtc's Priority; the cast back in
  // fromNative() depends on it too.
  n.network_priority = static_cast<::webrtc::Priority>(e.networkPriority);
  n.adaptive_ptime = e.adaptiveAudioPacketTime;
  return n;
}

RTCRtpEncodingParameters fromNative(const ::webrtc::RtpEncodingParameters& n) {
  RTCRtpEncodingParameters e;
  if (!n.rid.empty()) e.rid = n.rid;
  e.isActive = n.active;
  if (n.max_bitrate_bps) e.maxBitrateBps = *n.max_bitrate_bps;
  if (n.min_bitrate_bps) e.minBitrateBps = *n.min_bitrate_bps;
  // The fraction is cut off: 29.97 is read as 29, and writing the parameters back then sets 29.
  if (n.max_framerate) e.maxFramerate = static_cast<int>(*n.max_framerate);
  if (n.num_temporal_layers) e.numTemporalLayers = *n.num_temporal_layers;
  if (n.scale_resolution_down_by) e.scaleResolutionDownBy = *n.scale_resolution_down_by;
  if (n.ssrc) e.ssrc = *n.ssrc;
  e.bitratePriority = n.bitrate_priority;
  e.networkPriority = static_cast<RTCPriority>(n.network_priority);
  e.adaptiveAudioPacketTime = n.adaptive_ptime;
  return e;
}

RTCRtpParameters fromNative(const ::webrtc::RtpParameters& p) {
  RTCRtpParameters r;
  r.transactionId = p.transaction_id;
  r.rtcp.cname = p.rtcp.cname;
  r.rtcp.isReducedSize = p.rtcp.reduced_size;
  for (const auto& h : p.header_extensions) r.headerExtensions.push_back({h.uri, h.id, h.encrypt});
  for (const auto& e : p.encodings) r.encodings.push_back(fromNative(e));
  for (const auto& c : p.codecs) {
    RTCRtpCodecParameters codec;
    codec.name = c.name;
    // Any kind other than audio is reported as video.
    codec.kind = c.kind == cricket::MEDIA_TYPE_AUDIO ? "audio" : "video";
    codec.payloadType = c.payload_type;
    if (c.clock_rate) codec.clockRate = *c.clock_rate;
    if (c.num_channels) codec.numChannels = *c.num_channels;
    codec.parameters = std::map<std::string, std::string>(c.parameters.begin(), c.parameters.end());
    r.codecs.push_back(std::move(codec));
  }
  if (p.degradation_preference) {
    r.degradationPreference = static_cast<RTCDegradationPreference>(*p.degradation_preference);
  }
  return r;
}

// Only what callers may change goes back: the encodings (matched by position) and the
// degradation preference. Everything else, the transaction id included, keeps the values the
// sender has just given, so a read-modify-write from any thread applies.
void applyTo(const RTCRtpParameters& p, ::webrtc::RtpParameters& native) {
  // The reduced-size flag is taken from the caller as well.
  native.rtcp.reduced_size = p.rtcp.isReducedSize;
  if (p.encodings.size() == native.encodings.size()) {
    for (size_t i = 0; i < p.encodings.size(); ++i) {
      // toNative() builds the encoding afresh, so the sender's own SSRC is saved and put back; a
      // value set by the caller has no effect here.
      auto ssrc = native.encodings[i].ssrc;
      native.encodings[i] = toNative(p.encodings[i]);
      native.encodings[i].ssrc = ssrc;
    }
  } else {
    native.encodings.clear();  // a count mismatch: libwebrtc refuses and names the error
    for (const auto& e : p.encodings) native.encodings.push_back(toNative(e));
  }
  if (p.degradationPreference) {
    native.degradation_preference = static_cast<::webrtc::DegradationPreference>(*p.degradationPreference);
  } else {
    // A missing preference clears the one the sender had; it does not mean "leave unchanged".
    native.degradation_preference.reset();
  }
}

::webrtc::RtpTransceiverDirection toNative(RTCRtpTransceiverDirection d) {
  // Spelled out value by value, so the two enums need not share an order. A number outside the
  // list ends as inactive, which neither sends nor receives.
  switch (d) {
    case RTCRtpTransceiverDirection::sendRecv: return ::webrtc::RtpTransceiverDirection::kSendRecv;
    case RTCRtpTransceiverDirection::sendOnly: return ::webrtc::RtpTransceiverDirection::kSendOnly;
    case RTCRtpTransceiverDirection::recvOnly: return ::webrtc::RtpTransceiverDirection::kRecvOnly;
    case RTCRtpTransceiverDirection::inactive: return ::webrtc::RtpTransceiverDirection::kInactive;
    case RTCRtpTransceiverDirection::stopped: return ::webrtc::RtpTransceiverDirection::kStopped;
  }
  return ::webrtc::RtpTransceiverDirection::kInactive;
}

RTCRtpTransceiverDirection fromNative(::webrtc::RtpTransceiverDirection d) {
  switch (d) {
    case ::webrtc::RtpTransceiverDirection::kSendRecv: return RTCRtpTransceiverDirection::sendRecv;
    case ::webrtc::RtpTransceiverDirection::kSendOnly: return RTCRtpTransceiverDirection::sendOnly;
    case ::webrtc::RtpTransceiverDirection::kRecvOnly: return RTCRtpTransceiverDirection::recvOnly;
    case ::webrtc::RtpTransceiverDirection::kInactive: return RTCRtpTransceiverDirection::inactive;
    case ::webrtc::RtpTransceiverDirection::kStopped: return RTCRtpTransceiverDirection::stopped;
  }
  return RTCRtpTransceiverDirection::inactive;
}

// ======================================================================= senders, receivers

std::shared_ptr<RTCRtpSender> wrapSender(rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender) {
  // Wrappers are made anew on each call and hold only the native reference. Whatever must be
  // shared between wrappers of one sender is therefore keyed by the native pointer, as
  // parametersLock() and refusedWrites() do.
  if (!sender) return nullptr;
  auto impl = std::make_unique<RTCRtpSender::Impl>();
  impl->sender = std::move(sender);
  return std::make_shared<RTCRtpSender>(std::move(impl));
}

std::shared_ptr<RTCRtpReceiver> wrapReceiver(rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver) {
  if (!receiver) return nullptr;
  auto impl = std::make_unique<RTCRtpReceiver::Impl>();
  impl->receiver = std::move(receiver);
  return std::make_shared<RTCRtpReceiver>(std::move(impl));
}

std::shared_ptr<RTCRtpTransceiver> wrapTransceiver(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> t) {
  if (!t) return nullptr;
  auto impl = std::make_unique<RTCRtpTransceiver::Impl>();
  impl->transceiver = std::move(t);
  return std::make_shared<RTCRtpTransceiver>(std::move(impl));
}

RTCRtpSender::RTCRtpSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCRtpSender::~RTCRtpSender() = default;
std::string RTCRtpSender::senderId() const { return impl_->sender->id(); }
namespace {
// libwebrtc hands out a new transaction id on every read of a sender's parameters and refuses a
// write whose id is not the latest. So a read from elsewhere (a host showing the layers, a test
// polling them) between a write's own read and the write made the write fail, and a layer switch
// was lost when that happened on every try. Reads and writes through these wrappers therefore take
// the sender's lock, the write holding it from its read to its write. Striped by sender, so the
// locks never grow; a wrapper takes one lock at a time, so senders sharing one cannot deadlock.
std::mutex& parametersLock(const void* sender) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<const void*>{}(sender) % locks.size()];
}
}  // namespace

RTCRtpParameters RTCRtpSender::parameters() const {
  std::lock_guard lock(parametersLock(impl_->sender.get()));
  return fromNative(impl_->sender->GetParameters());
}
namespace {
// Refusals armed by tests, by libwebrtc sender: the wrappers are made afresh on every access.
std::mutex refusedWritesMutex;
std::map<const void*, std::deque<RTCRtpSender::RefusedWrite>>& refusedWrites() {
  static auto* refusals = new std::map<const void*, std::deque<RTCRtpSender::RefusedWrite>>();
  return *refusals;
}
// Takes the oldest armed refusal, one per write. A queue is erased as soon as it is empty, so
// front() has an element whenever the sender is found.
std::optional<RTCRtpSender::RefusedWrite> takeRefusedWrite(const void* sender) {
  std::lock_guard lock(refusedWritesMutex);
  auto& all = refusedWrites();
  auto it = all.find(sender);
  if (it == all.end()) return std::nullopt;
  auto refusal = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) all.erase(it);
  return refusal;
}
}  // namespace

std::exception_ptr RTCRtpSender::setParameters(const RTCRtpParameters& parameters) {
  // Taken before refusedWritesMutex, which takeRefusedWrite() locks inside. refuseNextWrite()
  // takes only the second one, so the two cannot be locked in opposite orders.
  std::lock_guard lock(parametersLock(impl_->sender.get()));
  auto native = impl_->sender->GetParameters();
  applyTo(parameters, native);
  if (auto refusal = takeRefusedWrite(impl_->sender.get())) {
    if (*refusal == RefusedWrite::stale) {
      impl_->sender->GetParameters();  // a read in between makes this write's transaction stale
    } else if (!native.encodings.empty()) {
      // libwebrtc does not let a rid change after the sender was set up, so this write is refused
      // for a reason other than its transaction. isStaleWrite() answers false for that error.
      native.encodings.front().rid += "-changed";
    }
  }
  return toException(impl_->sender->SetParameters(native));
}
// Tells a write that lost its transaction from other failures. Both tests are needed, because
// libwebrtc gives INVALID_MODIFICATION for other forbidden changes too. The answer depends on its
// message naming transaction_id.
bool RTCRtpSender::isStaleWrite(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    // An exception_ptr can be looked into only by throwing it again; the catch clauses below keep
    // it from leaving this function.
    std::rethrow_exception(error);
  } catch (const RTCError& e) {
    return e.type() == ::webrtc::ToString(::webrtc::RTCErrorType::INVALID_MODIFICATION) &&
           e.message().find("transaction_id") != std::string::npos;
  } catch (...) {
    return false;
  }
}
void RTCRtpSender::refuseNextWrite(RefusedWrite refusal) {
  std::lock_guard lock(refusedWritesMutex);
  // Stored under the native sender, so it also hits a write made through another wrapper. Two
  // calls make the next two writes fail, in the order armed.
  refusedWrites()[impl_->sender.get()].push_back(refusal);
}
std::shared_ptr<RTCMediaStreamTrack> RTCRtpSender::track() const { return wrapTrack(impl_->sender->track()); }
bool RTCRtpSender::setTrack(const std::shared_ptr<RTCMediaStreamTrack>& track) {
  // Null is allowed and leaves the sender without a track. libwebrtc answers false for a track of
  // the other media kind.
  return impl_->sender->SetTrack(track ? track->impl().track.get() : nullptr);
}
std::vector<std::string> RTCRtpSender::streamIds() const { return impl_->sender->stream_ids(); }

RTCRtpReceiver::RTCRtpReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCRtpReceiver::~RTCRtpReceiver() = default;
std::string RTCRtpReceiver::receiverId() const { return impl_->receiver->id(); }
// Needs no parametersLock(), since receivers have no write here whose transaction a read could
// spoil.
RTCRtpParameters RTCRtpReceiver::parameters() const { return fromNative(impl_->receiver->GetParameters()); }
std::shared_ptr<RTCMediaStreamTrack> RTCRtpReceiver::track() const { return wrapTrack(impl_->receiver->track()); }

RTCRtpTransceiver::RTCRtpTransceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCRtpTransceiver::~RTCRtpTransceiver() = default;
RTCRtpMediaType RTCRtpTransceiver::mediaType() const {
  switch (impl_->transceiver->media_type()) {
    case cricket::MEDIA_TYPE_AUDIO: return RTCRtpMediaType::audio;
    case cricket::MEDIA_TYPE_VIDEO: return RTCRtpMediaType::video;
    case cricket::MEDIA_TYPE_DATA: return RTCRtpMediaType::data;
    default: return RTCRtpMediaType::unsupported;
  }
}
// Empty as long as negotiation has not given the transceiver a media id.
std::string RTCRtpTransceiver::mid() const { return impl_->transceiver->mid().value_or(""); }
std::shared_ptr<RTCRtpSender> RTCRtpTransceiver::sender() const { return wrapSender(impl_->transceiver->sender()); }
std::shared_ptr<RTCRtpReceiver> RTCRtpTransceiver::receiver() const {
  return wrapReceiver(impl_->transceiver->receiver());
}
bool RTCRtpTransceiver::isStopped() const { return impl_->transceiver->stopped(); }
RTCRtpTransceiverDirection RTCRtpTransceiver::direction() const { return fromNative(impl_->transceiver->direction()); }
std::optional<RTCRtpTransceiverDirection> RTCRtpTransceiver::currentDirection() const {
  auto d = impl_->transceiver->current_direction();
  // There is no current direction before a negotiation has settled one, whereas direction() gives
  // the wish at any time.
  if (!d) return std::nullopt;
  return fromNative(*d);
}
std::exception_ptr RTCRtpTransceiver::setDirection(RTCRtpTransceiverDirection direction) {
  // Changes the wished direction only; currentDirection() follows after the next offer and answer.
  // Null means that libwebrtc accepted it.
  return toException(impl_->transceiver->SetDirectionWithError(toNative(direction)));
}
void RTCRtpTransceiver::stopInternal() { impl_->transceiver->StopInternal(); }
// Leaves the final stop to the next negotiation and reports a failure, while stopInternal() stops
// the transceiver at once and returns nothing.
std::exception_ptr RTCRtpTransceiver::stopStandard() { return toException(impl_->transceiver->StopStandard()); }

// ======================================================================= data channels

// Registered with libwebrtc for the life of the RTCDataChannel; forwards to the delegate.
class DataChannelObserverAdapter : public ::webrtc::DataChannelObserver {
 public:
  void OnStateChange() override {
    with([](auto& channel, auto& delegate) { delegate->dataChannelDidChangeState(channel); });
  }
  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    // Copied because libwebrtc's buffer is only lent for this call, while the message may have to
    // wait in pending_.
    RTCDataBuffer message(std::vector<uint8_t>(buffer.data.cdata(), buffer.data.cdata() + buffer.data.size()),
                          buffer.binary);
    {
      // A channel that the peer opened can receive before its first delegate is set (the owner sets
      // it after the open event has crossed a queue): keep those messages for that delegate.
      std::lock_guard lock(mutex_);
      // Also queues while setDelegate() is still handing over early messages; a direct call would
      // overtake them.
      if (!delegateEverSet_ || flushing_) {
        // With 1024 messages waiting, the oldest one gives way to the new one. This bounds their
        // number, not their bytes.
        if (pending_.size() == kMaxPending) pending_.pop_front();
        pending_.push_back(std::move(message));
        return;
      }
    }
    // Once a first delegate has been set, later messages are not kept: if the delegate has gone,
    // with() finds none and the message is dropped.
    with([&](auto& channel, auto& delegate) { delegate->dataChannel(channel, message); });
  }
  void OnBufferedAmountChange(uint64_t) override {
    with([](auto& channel, auto& delegate) {
      // The callback's argument is ignored; the delegate gets the amount as it is when it is
      // called.
      delegate->dataChannelDidChangeBufferedAmount(channel, channel->bufferedAmount());
    });
  }

  void setOwner(std::weak_ptr<RTCDataChannel> owner) {
    std::lock_guard lock(mutex_);
    // Weak because the channel owns this observer through its Impl; a strong reference would keep
    // both alive forever.
    owner_ = std::move(owner);
  }
  void setDelegate(std::weak_ptr<RTCDataChannelDelegate> delegate) {
    {
      std::lock_guard lock(mutex_);
      // Only the first live delegate starts the hand-over. An empty or expired one set earlier
      // does not count, and messages go on queueing.
      const bool first = !delegateEverSet_ && !delegate.expired();
      delegate_ = std::move(delegate);
      if (!first) return;
      delegateEverSet_ = true;
      // Set in the same locked step as delegateEverSet_. Otherwise a message arriving in between
      // could go straight to the delegate, ahead of the older ones.
      flushing_ = true;
    }
    // Hand the early messages over in order; messages arriving meanwhile queue behind them.
    for (;;) {
      std::deque<RTCDataBuffer> batch;
      {
        std::lock_guard lock(mutex_);
        // The empty test and the clearing of flushing_ share one lock, so a message is either
        // found by this test or arrives once direct delivery is allowed.
        if (pending_.empty()) {
          flushing_ = false;
          return;
        }
        // Takes the whole queue, so the delegate runs with the mutex free. With messages 1 and 2
        // waiting and 3 arriving during 1, this round delivers 1 and 2 and the next one 3.
        batch.swap(pending_);
      }
      for (auto& message : batch) {
        with([&](auto& channel, auto& d) { d->dataChannel(channel, message); });
      }
    }
  }
  std::shared_ptr<RTCDataChannelDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

 private:
  template <class F>
  void with(F&& f) {
    // Strong references are taken under the mutex and the call is made after it is released. Both
    // objects thus outlive the callback, and the delegate may call delegate() or setDelegate()
    // without a deadlock. If either is gone, nothing is called.
    std::shared_ptr<RTCDataChannel> channel;
    std::shared_ptr<RTCDataChannelDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      channel = owner_.lock();
      delegate = delegate_.lock();
    }
    if (channel && delegate) f(channel, delegate);
  }

  static constexpr size_t kMaxPending = 1024;
  mutable std::mutex mutex_;
  std::weak_ptr<RTCDataChannel> owner_;
  std::weak_ptr<RTCDataChannelDelegate> delegate_;
  bool delegateEverSet_ = false;
  bool flushing_ = false;
  std::deque<RTCDataBuffer> pending_;
};

std::shared_ptr<RTCDataChannel> wrapDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) {
  if (!channel) return nullptr;
  auto impl = std::make_unique<RTCDataChannel::Impl>();
  impl->channel = channel;
  impl->observer = std::make_unique<DataChannelObserverAdapter>();
  auto* observer = impl->observer.get();
  auto wrapper = std::make_shared<RTCDataChannel>(std::move(impl));
  // Comes before RegisterObserver(), because events may arrive as soon as the observer is
  // registered and with() drops those that find no owner.
  observer->setOwner(wrapper);
  channel->RegisterObserver(observer);
  return wrapper;
}

RTCDataChannel::RTCDataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCDataChannel::~RTCDataChannel() {
  // After this returns libwebrtc no longer calls the observer, which is freed next.
  if (impl_->channel) impl_->channel->UnregisterObserver();
}
std::string RTCDataChannel::label() const { return impl_->channel->label(); }
int RTCDataChannel::channelId() const { return impl_->channel->id(); }
bool RTCDataChannel::isOrdered() const { return impl_->channel->ordered(); }
// -1 stands for "not set", here and in maxRetransmits().
int RTCDataChannel::maxPacketLifeTime() const { return impl_->channel->maxPacketLifeTime().value_or(-1); }
int RTCDataChannel::maxRetransmits() const { return impl_->channel->maxRetransmitsOpt().value_or(-1); }
std::string RTCDataChannel::protocol() const { return impl_->channel->protocol(); }
bool RTCDataChannel::isNegotiated() const { return impl_->channel->negotiated(); }
RTCDataChannelState RTCDataChannel::readyState() const {
  // The cast needs RTCDataChannelState to keep libwebrtc's order of states.
  return static_cast<RTCDataChannelState>(impl_->channel->state());
}
uint64_t RTCDataChannel::bufferedAmount() const { return impl_->channel->buffered_amount(); }
std::shared_ptr<RTCDataChannelDelegate> RTCDataChannel::delegate() const { return impl_->observer->delegate(); }
void RTCDataChannel::setDelegate(std::weak_ptr<RTCDataChannelDelegate> delegate) {
  // The first live delegate receives the waiting messages on the calling thread, before this
  // returns.
  impl_->observer->setDelegate(std::move(delegate));
}
bool RTCDataChannel::sendData(const RTCDataBuffer& buffer) {
  ::webrtc::DataBuffer native(rtc::CopyOnWriteBuffer(buffer.data.data(), buffer.data.size()), buffer.isBinary);
  // The bytes were copied above, so the caller may reuse its buffer at once. False means that the
  // channel did not take the message, for instance because it is not open.
  return impl_->channel->Send(native);
}
// Only starts the closing; the delegate hears of the later states through
// dataChannelDidChangeState().
void RTCDataChannel::close() { impl_->channel->Close(); }

}  // namespace platform::webrtc
