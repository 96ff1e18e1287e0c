#include "platform/webrtc/RTCAudioSession.h"

#include <stdexcept>

namespace platform::webrtc {

namespace {
std::mutex& defaultConfigurationMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

RTCAudioSessionConfiguration& RTCAudioSessionConfiguration::webRTCConfiguration() {
  static RTCAudioSessionConfiguration configuration;
  return configuration;
}

void RTCAudioSessionConfiguration::setWebRTCConfiguration(const RTCAudioSessionConfiguration& configuration) {
  std::lock_guard lock(defaultConfigurationMutex());
  webRTCConfiguration() = configuration;
}

RTCAudioSession& RTCAudioSession::sharedInstance() {
  static RTCAudioSession* session = new RTCAudioSession();  // lives for the process
  return *session;
}

void RTCAudioSession::lockForConfiguration() {
  configurationLock_.lock();
  std::lock_guard lock(mutex_);
  ++lockDepth_;
  lockOwner_ = std::this_thread::get_id();
}

void RTCAudioSession::unlockForConfiguration() {
  {
    std::lock_guard lock(mutex_);
    if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) return;  // not held: nothing to release
    if (--lockDepth_ == 0) lockOwner_ = {};
  }
  configurationLock_.unlock();
}

std::exception_ptr RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active) {
  std::lock_guard lock(mutex_);
  if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) {
    return std::make_exception_ptr(std::logic_error("audio session is not locked for configuration"));
  }
  configuration_ = configuration;
  if (active && !active_) ++activations_;
  active_ = active;
  return nullptr;
}

std::exception_ptr RTCAudioSession::setActive(bool active) {
  std::lock_guard lock(mutex_);
  if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) {
    return std::make_exception_ptr(std::logic_error("audio session is not locked for configuration"));
  }
  if (active && !active_) ++activations_;
  active_ = active;
  return nullptr;
}

RTCAudioSessionConfiguration RTCAudioSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}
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

}  // namespace platform::webrtc
