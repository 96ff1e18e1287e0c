#pragma once
// Stand-in for the platform audio session: a process-wide object holding the category, mode,
// options and activity that the audio manager configures. There is no sound hardware; the
// settings are kept and reported, and libwebrtc's audio runs on RTCAudioDeviceModule.
//
// For tests the session records the latest configuration calls in order (history(), at most
// kHistoryCapacity of them: the session lives for the process and is configured on every call, so an
// unbounded record would grow with each call made) and can be told to fail the next configuration
// calls (failNextConfigurations()). All members may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::webrtc {

// Category, mode and option values of the platform (the option numbers are its bit values).
inline constexpr const char* AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* AVAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";
inline constexpr const char* AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* AVAudioSessionModeDefault = "AVAudioSessionModeDefault";
inline constexpr const char* AVAudioSessionModeSpokenAudio = "AVAudioSessionModeSpokenAudio";
inline constexpr const char* AVAudioSessionModeVoiceChat = "AVAudioSessionModeVoiceChat";
inline constexpr const char* AVAudioSessionModeVideoChat = "AVAudioSessionModeVideoChat";
inline constexpr uint32_t AVAudioSessionCategoryOptionAllowBluetooth = 4;
inline constexpr uint32_t AVAudioSessionCategoryOptionAllowBluetoothA2DP = 32;

struct RTCAudioSessionConfiguration {
  std::string category = AVAudioSessionCategoryPlayAndRecord;
  uint32_t categoryOptions = 0;
  std::string mode = AVAudioSessionModeVoiceChat;
  double sampleRate = 48000;
  double ioBufferDuration = 0.01;
  int inputNumberOfChannels = 1;
  int outputNumberOfChannels = 1;

  bool operator==(const RTCAudioSessionConfiguration&) const = default;

  // A copy of the process-wide default configuration.
  static RTCAudioSessionConfiguration webRTCConfiguration();
  static void setWebRTCConfiguration(const RTCAudioSessionConfiguration& configuration);
};

// One recorded call on the session.
struct RTCAudioSessionEvent {
  enum class Kind { lock, unlock, setConfiguration, setActive };
  Kind kind = Kind::lock;
  std::string category;           // setConfiguration only
  std::string mode;               // setConfiguration only
  uint32_t categoryOptions = 0;   // setConfiguration only
  std::optional<bool> active;     // the activation asked for; none when left alone
  bool failed = false;            // the call answered an error

  bool operator==(const RTCAudioSessionEvent&) const = default;
};

class RTCAudioSession {
 public:
  // How many of the latest calls history() keeps; older ones are dropped.
  static constexpr std::size_t kHistoryCapacity = 256;

  static RTCAudioSession& sharedInstance();

  void lockForConfiguration();
  void unlockForConfiguration();

  // Must be called between lockForConfiguration() and unlockForConfiguration() by the thread
  // holding the lock; return null on success, else an error (std::logic_error when the lock is
  // not held, the injected error when one is pending). A failed call changes nothing.
  // The first applies the configuration and leaves the activation alone.
  std::exception_ptr setConfiguration(const RTCAudioSessionConfiguration& configuration);
  std::exception_ptr setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active);
  std::exception_ptr setActive(bool active);

  RTCAudioSessionConfiguration configuration() const;
  std::string category() const;
  std::string mode() const;
  uint32_t categoryOptions() const;
  bool isActive() const;
  uint64_t activationCount() const;
  bool isLocked() const;

  // Test levers: the next `count` configuration calls (setConfiguration, setActive) fail with
  // `error`; the record of calls; back to the state at start (inactive, default configuration,
  // empty record, no pending failure). resetForTesting() must not run while a caller holds the lock.
  void failNextConfigurations(int count, std::exception_ptr error);
  std::vector<RTCAudioSessionEvent> history() const;  // oldest first
  void clearHistory();
  void resetForTesting();

 private:
  RTCAudioSession() = default;
  std::exception_ptr checkCall();  // with mutex_ held
  void record(RTCAudioSessionEvent event);
  void append(RTCAudioSessionEvent event);  // with mutex_ held

  mutable std::mutex mutex_;
  std::recursive_mutex configurationLock_;
  int lockDepth_ = 0;          // guarded by mutex_
  std::thread::id lockOwner_;  // guarded by mutex_
  RTCAudioSessionConfiguration configuration_;
  bool active_ = false;
  uint64_t activations_ = 0;
  int failuresLeft_ = 0;
  std::exception_ptr failure_;
  std::deque<RTCAudioSessionEvent> history_;  // at most kHistoryCapacity
};

}  // namespace platform::webrtc
