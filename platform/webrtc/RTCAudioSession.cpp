/*
 * Models an audio session in memory: a configuration, an active flag and a bounded history of
 * calls. A caller takes lockForConfiguration(), changes the session and then unlocks from the same
 * thread; changes made without the lock are refused with an error. Two locks are at work:
 * configurationLock_ is held across a caller's whole sequence of changes, while mutex_ guards the
 * fields for the length of one method, so state can be read while another thread is configuring.
 */
#include "platform/webrtc/RTCAudioSession.h"

#include <stdexcept>

namespace platform::webrtc {

namespace {
struct DefaultConfiguration {
  std::mutex mutex;
  RTCAudioSessionConfiguration value;
};
DefaultConfiguration& defaultConfiguration() {
  static auto* slot = new DefaultConfiguration();  // lives for the process
  return *slot;
}
}  // namespace

RTCAudioSessionConfiguration RTCAudioSessionConfiguration::webRTCConfiguration() {
  std::lock_guard lock(defaultConfiguration().mutex);
  return defaultConfiguration().value;
}

void RTCAudioSessionConfiguration::setWebRTCConfiguration(const RTCAudioSessionConfiguration& configuration) {
  std::lock_guard lock(defaultConfiguration().mutex);
  defaultConfiguration().value = configuration;
}

RTCAudioSession& RTCAudioSession::sharedInstance() {
  static RTCAudioSession* session = new RTCAudioSession();  // lives for the process
  return *session;
}

void RTCAudioSession::lockForConfiguration() {
  // Taken before mutex_ and never while holding it; otherwise a thread waiting here would block
  // the owner's own calls.
  configurationLock_.lock();
  {
    std::lock_guard lock(mutex_);
    ++lockDepth_;
    lockOwner_ = std::this_thread::get_id();
  }
  record({RTCAudioSessionEvent::Kind::lock});
}

void RTCAudioSession::unlockForConfiguration() {
  {
    std::lock_guard lock(mutex_);
    if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) return;  // not held: nothing to release
    // The owner is forgotten at depth zero, so after two locks and one unlock the thread still
    // passes checkCall().
    if (--lockDepth_ == 0) lockOwner_ = {};
  }
  // Recorded before the release, so the next holder's lock event can't come ahead of this one in
  // the history.
  record({RTCAudioSessionEvent::Kind::unlock});
  configurationLock_.unlock();
}

// Needs mutex_ held by the caller. Ownership is tested first, so a call made without the lock
// doesn't use up one of the planned failures.
std::exception_ptr RTCAudioSession::checkCall() {
  if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) {
    return std::make_exception_ptr(std::logic_error("audio session is not locked for configuration"));
  }
  if (failuresLeft_ > 0) {
    --failuresLeft_;
    return failure_ ? failure_ : std::make_exception_ptr(std::runtime_error("audio session configuration failed"));
  }
  return nullptr;
}

std::exception_ptr RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  auto error = checkCall();
  // Failed attempts enter the history too, marked as failed, while the stored configuration stays
  // unchanged.
  append({RTCAudioSessionEvent::Kind::setConfiguration, configuration.category, configuration.mode,
          configuration.categoryOptions, std::nullopt, error != nullptr});
  if (error) return error;
  configuration_ = configuration;
  return nullptr;
}

std::exception_ptr RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active) {
  std::lock_guard lock(mutex_);
  auto error = checkCall();
  append({RTCAudioSessionEvent::Kind::setConfiguration, configuration.category, configuration.mode,
          configuration.categoryOptions, active, error != nullptr});
  if (error) return error;
  configuration_ = configuration;
  // Counts changes from inactive to active: activating twice in a row adds one.
  if (active && !active_) ++activations_;
  active_ = active;
  return nullptr;
}

std::exception_ptr RTCAudioSession::setActive(bool active) {
  std::lock_guard lock(mutex_);
  auto error = checkCall();
  RTCAudioSessionEvent event{RTCAudioSessionEvent::Kind::setActive};
  event.active = active;
  event.failed = error != nullptr;
  append(std::move(event));
  if (error) return error;
  if (active && !active_) ++activations_;
  active_ = active;
  return nullptr;
}

void RTCAudioSession::record(RTCAudioSessionEvent event) {
  std::lock_guard lock(mutex_);
  append(std::move(event));
}

// Needs mutex_ held by the caller. At capacity the oldest event makes room for the new one.
void RTCAudioSession::append(RTCAudioSessionEvent event) {
  if (history_.size() == kHistoryCapacity) history_.pop_front();
  history_.push_back(std::move(event));
}

RTCAudioSessionConfiguration RTCAudioSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}
// Each of these getters takes its own snapshot, so values read one after another may come from
// different configurations; configuration() gives a matching set.
std::string RTCAudioSession::category() const { return configuration().category; }
std::string RTCAudioSession::mode() const { return configuration().mode; }
uint32_t RTCAudioSession::categoryOptions() const { return configuration().categoryOptions; }
bool RTCAudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}
uint64_t RTCAudioSession::activationCount() const {
  std::lock_guard lock(mutex_);
  return activations_;
}
bool RTCAudioSession::isLocked() const {
  std::lock_guard lock(mutex_);
  return lockDepth_ > 0;
}

// With a count of 2, the next two calls that hold the configuration lock fail, setActive()
// included, and the third succeeds. A null error selects the default one in checkCall().
void RTCAudioSession::failNextConfigurations(int count, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failuresLeft_ = count;
  failure_ = std::move(error);
}

std::vector<RTCAudioSessionEvent> RTCAudioSession::history() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

void RTCAudioSession::clearHistory() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

// The configuration lock, its depth and its owner are left alone, as is the process-wide default
// configuration.
void RTCAudioSession::resetForTesting() {
  std::lock_guard lock(mutex_);
  configuration_ = RTCAudioSessionConfiguration();
  active_ = false;
  activations_ = 0;
  failuresLeft_ = 0;
  failure_ = nullptr;
  history_.clear();
}

}  // namespace platform::webrtc
