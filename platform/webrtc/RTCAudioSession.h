#pragma once
// Stand-in for the platform audio session: a process-wide object holding the category, mode,
// options and activity that the audio manager configures. There is no sound hardware; the
// settings are kept and reported, and libwebrtc's audio runs on RTCAudioDeviceModule.

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace platform::webrtc {

struct RTCAudioSessionConfiguration {
  std::string category = "AVAudioSessionCategoryPlayAndRecord";
  uint32_t categoryOptions = 0;
  std::string mode = "AVAudioSessionModeVoiceChat";
  double sampleRate = 48000;
  double ioBufferDuration = 0.01;
  int inputNumberOfChannels = 1;
  int outputNumberOfChannels = 1;

  bool operator==(const RTCAudioSessionConfiguration&) const = default;

  // The process-wide default configuration, changed in place by callers under
  // RTCAudioSession's configuration lock.
  static RTCAudioSessionConfiguration& webRTCConfiguration();
  static void setWebRTCConfiguration(const RTCAudioSessionConfiguration& configuration);
};

class RTCAudioSession {
 public:
  static RTCAudioSession& sharedInstance();

  void lockForConfiguration();
  void unlockForConfiguration();

  // Must be called between lockForConfiguration() and unlockForConfiguration(); returns null
  // on success, else an error (std::logic_error when the lock is not held).
  std::exception_ptr setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active);
  std::exception_ptr setActive(bool active);

  RTCAudioSessionConfiguration configuration() const;
  std::string category() const;
  std::string mode() const;
  uint32_t categoryOptions() const;
  bool isActive() const;
  uint64_t activationCount() const;

 private:
  RTCAudioSession() = default;
  mutable std::recursive_mutex mutex_;
  std::recursive_mutex configurationLock_;
  int lockDepth_ = 0;                 // guarded by configurationLock_
  std::thread::id lockOwner_;         // guarded by mutex_
  RTCAudioSessionConfiguration configuration_;
  bool active_ = false;
  uint64_t activations_ = 0;
};

}  // namespace platform::webrtc
