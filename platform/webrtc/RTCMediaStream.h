#pragma once
// A media stream: an id and the audio and video tracks grouped under it.

#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/RTCMediaStreamTrack.h"

namespace platform::webrtc {

class RTCMediaStream {
 public:
  struct Impl;
  explicit RTCMediaStream(std::unique_ptr<Impl> impl);
  ~RTCMediaStream();

  std::string streamId() const;
  std::vector<std::shared_ptr<RTCAudioTrack>> audioTracks() const;
  std::vector<std::shared_ptr<RTCVideoTrack>> videoTracks() const;
  void addAudioTrack(const std::shared_ptr<RTCAudioTrack>& track);
  void addVideoTrack(const std::shared_ptr<RTCVideoTrack>& track);
  void removeAudioTrack(const std::shared_ptr<RTCAudioTrack>& track);
  void removeVideoTrack(const std::shared_ptr<RTCVideoTrack>& track);

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
