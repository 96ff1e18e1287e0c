#pragma once
// Media stream tracks. One wrapper object exists per libwebrtc track while anyone holds it, so
// a track handed out twice (by a receiver, a transceiver, a stream) is the same object.

#include <limits>
#include <memory>
#include <string>

#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCTypes.h"
#include "platform/webrtc/RTCVideoRenderer.h"

namespace platform::webrtc {

class RTCMediaStreamTrack : public std::enable_shared_from_this<RTCMediaStreamTrack> {
 public:
  struct Impl;
  virtual ~RTCMediaStreamTrack();

  std::string kind() const;  // "audio" or "video"
  std::string trackId() const;
  bool isEnabled() const;
  void setIsEnabled(bool enabled);
  RTCMediaStreamTrackState readyState() const;

  Impl& impl() const { return *impl_; }

 protected:
  explicit RTCMediaStreamTrack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class RTCAudioTrack : public RTCMediaStreamTrack {
 public:
  explicit RTCAudioTrack(std::unique_ptr<Impl> impl);
  ~RTCAudioTrack() override;
  // The track's source (for a remote track, the source that carries its playout volume).
  std::shared_ptr<RTCAudioSource> source() const;
};

// What a renderer asks of the frames it is given: at most this many pixels and frames per second.
// The source scales and drops frames to meet the strictest ask of all its sinks (an encoder's
// included). No limit by default.
struct RTCVideoSinkWants {
  int maxPixelCount = std::numeric_limits<int>::max();
  int maxFramerate = std::numeric_limits<int>::max();
};

class RTCVideoTrack : public RTCMediaStreamTrack {
 public:
  explicit RTCVideoTrack(std::unique_ptr<Impl> impl);
  ~RTCVideoTrack() override;

  // The local source the track was made from; null for a received track.
  std::shared_ptr<RTCVideoSource> source() const;

  // Renderers are held weakly; a renderer that went away is skipped and dropped. Adding the
  // same renderer twice has no effect. Frames arrive on libwebrtc's thread.
  void add(const std::shared_ptr<RTCVideoRenderer>& renderer);
  // The same with limits on the frames this renderer gets; adding a renderer again changes its limits.
  void add(const std::shared_ptr<RTCVideoRenderer>& renderer, const RTCVideoSinkWants& wants);
  void remove(const std::shared_ptr<RTCVideoRenderer>& renderer);

  // Whether frames are wanted: while false, no frame reaches this track's renderers and the
  // track stops pulling frames from its source or decoder. True initially.
  bool shouldReceive() const;
  void setShouldReceive(bool shouldReceive);

  // A received track: asks its sender for a key frame (a picture loss indication), so that its
  // decoding can start again after frames were lost. Nothing for a local track. Returns once the
  // request is made; not to be called on libwebrtc's threads.
  void requestKeyFrame();
};

}  // namespace platform::webrtc
