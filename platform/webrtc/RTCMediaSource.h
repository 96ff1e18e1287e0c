#pragma once
// Audio and video sources. Sources come from RTCPeerConnectionFactory (local sources) or from
// a remote track (RTCAudioTrack::source() of a received track).

#include <memory>

#include "platform/webrtc/RTCVideoCapturer.h"

namespace platform::webrtc {

enum class RTCSourceState : int { initializing = 0, live = 1, ended = 2, muted = 3 };

class RTCMediaSource {
 public:
  virtual ~RTCMediaSource() = default;
  virtual RTCSourceState state() const = 0;
};

class RTCAudioSource : public RTCMediaSource {
 public:
  struct Impl;
  explicit RTCAudioSource(std::unique_ptr<Impl> impl);
  ~RTCAudioSource() override;

  RTCSourceState state() const override;
  // Playout gain of a remote source, 0 to 10 (libwebrtc's scale); local sources ignore it.
  double volume() const;
  void setVolume(double volume);

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A video source is also a capturer delegate: capturers hand it frames with capturer(...).
// Frames may come from any thread except libwebrtc's own, from several at once: the source adapts
// and broadcasts each frame under its own locks, on the thread that hands it over.
class RTCVideoSource : public RTCMediaSource, public RTCVideoCapturerDelegate {
 public:
  struct Impl;
  explicit RTCVideoSource(std::unique_ptr<Impl> impl);
  ~RTCVideoSource() override;

  RTCSourceState state() const override;
  bool isScreenCast() const;
  // Scale and drop frames so that the output is at most width x height (either orientation)
  // at fps frames per second.
  void adaptOutputFormat(int width, int height, int fps);

  void capturer(const std::shared_ptr<RTCVideoCapturer>& capturer, const RTCVideoFrame& frame) override;
  // Adapts and broadcasts the planes as they are (no copy; the owner is held while a frame needs them).
  bool capturerNV12(const std::shared_ptr<RTCVideoCapturer>& capturer, RTCBorrowedNV12Planes& planes,
                    RTCVideoRotation rotation, int64_t timeStampNs) override;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
