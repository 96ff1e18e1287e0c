#pragma once
// The process's audio device: no sound hardware is used. While recording, it delivers a
// synthetic tone to libwebrtc in 10 ms frames (48 kHz mono); while playing, it pulls 10 ms of
// mixed remote audio every 10 ms and counts it. The counters let callers see audio flow.

#include <cstdint>
#include <memory>

namespace platform::webrtc {

class RTCAudioDeviceModule {
 public:
  struct Impl;
  explicit RTCAudioDeviceModule(std::shared_ptr<Impl> impl);
  ~RTCAudioDeviceModule();

  bool isRecording() const;
  bool isPlaying() const;
  uint64_t recordedFrames() const;        // 10 ms frames handed to libwebrtc
  uint64_t playedFrames() const;          // 10 ms frames pulled for playout
  uint64_t playedNonSilentFrames() const; // of those, frames with any non-zero sample
  // Frequency of the synthetic tone in Hz (default 440); 0 records silence.
  void setToneFrequency(double hz);
  // While false the device has no microphone: recording hands libwebrtc no frames at all, so
  // senders carry only audio that reaches them through their tracks (a media server forwarding
  // received audio). True initially.
  void setCapturesAudio(bool captures);

  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
