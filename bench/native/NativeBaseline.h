#pragma once
// The same operations as the layer's, done directly on libwebrtc's API, for benchmarks that
// put the layer's cost beside the native floor. Benchmark-only: its waits block the calling thread
// (each with a bound). Plain C++ interface; libwebrtc stays inside.

#include <chrono>
#include <memory>
#include <optional>

#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace platform::webrtc::baseline {

// Two bare libwebrtc peer connections from the factory's native factory: offer, answer and
// candidates handed over directly. connect() returns once both report connected (false when
// the bound passes) and closes them.
bool connectNativeLoopbackPair(RTCPeerConnectionFactory& factory, std::chrono::milliseconds bound);

// Two bare libwebrtc peer connections connected as above (a data channel); then, with the clock
// started, a video track of a bare source fed the synthetic camera's scene (NV12 1280x720) at 30
// frames per second is added to the first (its sender keeps the resolution, so no first frame is
// dropped as too large for the start bit rate), the pair renegotiates directly and the second's remote
// track gets a sink. The time from adding the track to the first frame at that sink; nothing when
// the bound passes.
std::optional<std::chrono::microseconds> nativeFirstFrame(RTCPeerConnectionFactory& factory,
                                                          std::chrono::milliseconds bound);

// A bare libwebrtc video source with one sink; pushFrame() builds a frame of the given size from
// a prepared native buffer (I420, or NV12 when asked) and hands it to the source, as a capturer
// on the native API does.
class NativeFrameSource {
 public:
  NativeFrameSource(int width, int height, bool nv12 = false);
  ~NativeFrameSource();
  void pushFrame(int64_t timestampUs);
  int delivered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare native sink on a layer's video source, counting what reaches it: the same sink as the
// native source's above, so both measures end at the source's broadcast.
class SourceSinkCounter {
 public:
  explicit SourceSinkCounter(std::shared_ptr<RTCVideoSource> source);
  ~SourceSinkCounter();
  int delivered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc::baseline
