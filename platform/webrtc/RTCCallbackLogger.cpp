/*
 * Passes libwebrtc's log lines to a caller's function through a log sink, registered only while
 * there is a handler and the severity is not `none`. start(), stop() and setSeverity() share one
 * mutex and take the sink out before they change its settings; start() and setSeverity() then
 * register it again if it is still wanted. Each line enters through an OnLogMessage overload and
 * goes through deliver(), which maps its severity and tidies its text.
 */
#include "platform/webrtc/RTCCallbackLogger.h"

#include <mutex>
#include <optional>

#include "rtc_base/logging.h"

namespace platform::webrtc {

namespace {

rtc::LoggingSeverity toNative(RTCLoggingSeverity severity) {
  switch (severity) {
    case RTCLoggingSeverity::verbose: return rtc::LS_VERBOSE;
    case RTCLoggingSeverity::info: return rtc::LS_INFO;
    case RTCLoggingSeverity::warning: return rtc::LS_WARNING;
    case RTCLoggingSeverity::error: return rtc::LS_ERROR;
    case RTCLoggingSeverity::none: return rtc::LS_NONE;
  }
  // Reached only by a value outside the enumerators, which is treated as silence.
  return rtc::LS_NONE;
}

// Sensitive lines (which may carry keys or addresses) have no counterpart and are never handed on.
std::optional<RTCLoggingSeverity> fromNative(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE: return RTCLoggingSeverity::verbose;
    case rtc::LS_INFO: return RTCLoggingSeverity::info;
    case rtc::LS_WARNING: return RTCLoggingSeverity::warning;
    case rtc::LS_ERROR: return RTCLoggingSeverity::error;
    default: return std::nullopt;
  }
}

// Cuts only the end: " ab \r\n" becomes " ab", and a text of nothing but these characters becomes
// empty.
std::string trimmed(absl::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// Accepts both kinds of slash: "a/b.cc" gives "b.cc", and a path without one is returned whole.
std::string baseName(absl::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == absl::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Registered with libwebrtc only while running. `handler` and `severity` change only while the
// sink is not registered: libwebrtc's logging lock, taken by registration and by every delivery,
// orders those writes before the next delivery.
struct RTCCallbackLogger::Sink final : rtc::LogSink {
  std::mutex control;  // serialises start, stop and severity changes
  Handler handler;
  RTCLoggingSeverity severity = RTCLoggingSeverity::info;
  bool registered = false;

  // Runs under libwebrtc's logging lock and must not take `control`: stop() holds `control` while
  // it waits for the logging lock, so the two would deadlock.
  void deliver(absl::string_view message, rtc::LoggingSeverity native, absl::string_view file, int line) {
    auto mapped = fromNative(native);
    if (!mapped || !handler) return;
    handler(trimmed(message), *mapped, baseName(file), line);
  }

  void OnLogMessage(const rtc::LogLineRef& line) override {
    deliver(line.message(), line.severity(), line.filename(), line.line());
  }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity native, const char*) override {
    deliver(message, native, {}, 0);
  }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity native) override {
    deliver(message, native, {}, 0);
  }
  // Lines without a severity are libwebrtc's plain informational output.
  void OnLogMessage(const std::string& message) override { deliver(message, rtc::LS_INFO, {}, 0); }

  // Callers hold `control`.
  void unregister() {
    if (!registered) return;
    // Waits for a delivery in progress, so the handler may be replaced once this returns.
    rtc::LogMessage::RemoveLogToStream(this);
    registered = false;
  }
  void registerIfWanted() {
    if (registered || !handler || severity == RTCLoggingSeverity::none) return;
    // The severity is fixed at registration, which is why setSeverity() has to unregister first.
    rtc::LogMessage::AddLogToStream(this, toNative(severity));
    registered = true;
  }
};

RTCCallbackLogger::RTCCallbackLogger() : sink_(std::make_unique<Sink>()) {}

// libwebrtc holds a plain pointer to the sink, so it must be unregistered before sink_ is
// destroyed.
RTCCallbackLogger::~RTCCallbackLogger() { stop(); }

RTCLoggingSeverity RTCCallbackLogger::severity() const {
  std::lock_guard lock(sink_->control);
  return sink_->severity;
}

void RTCCallbackLogger::setSeverity(RTCLoggingSeverity severity) {
  std::lock_guard lock(sink_->control);
  // An unchanged severity keeps the registration, avoiding a gap in which lines would be missed.
  if (sink_->severity == severity) return;
  sink_->unregister();
  sink_->severity = severity;
  sink_->registerIfWanted();
}

void RTCCallbackLogger::start(Handler handler) {
  silenceDirectOutput();
  std::lock_guard lock(sink_->control);
  sink_->unregister();
  sink_->handler = std::move(handler);
  sink_->registerIfWanted();
}

void RTCCallbackLogger::stop() {
  std::lock_guard lock(sink_->control);
  sink_->unregister();
  // Releases whatever the handler captured; the severity stays for the next start().
  sink_->handler = nullptr;
}

bool RTCCallbackLogger::isRunning() const {
  std::lock_guard lock(sink_->control);
  // True also at severity `none`, when a handler is set but the sink is not registered.
  return sink_->handler != nullptr;
}

void RTCCallbackLogger::silenceDirectOutput() {
  static std::once_flag once;
  // These settings are process-wide, so they are made once, and stop() does not undo them.
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::LogMessage::LogTimestamps(false);
    rtc::LogMessage::LogThreads(false);
  });
}

}  // namespace platform::webrtc
