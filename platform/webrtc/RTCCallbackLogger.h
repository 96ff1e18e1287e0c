#pragma once
// libwebrtc's own log lines handed to a function instead of being written to standard error.
//
// While a logger runs, libwebrtc passes it every line at or above its severity; lines below it
// are not even formatted. libwebrtc's direct output to standard error is switched off for the
// process as soon as the layer is first used (a factory, the SSL set-up or a logger), so a line
// reaches the terminal only through a handler.
//
// Threads: start(), stop() and setSeverity() may be called from any thread. The handler runs on
// whichever libwebrtc thread logged the line, synchronously and while libwebrtc holds its logging
// lock: it must be quick, must not wait on another libwebrtc thread, and must not call back into
// this logger. stop() returns once no handler call is running or will start.

#include <functional>
#include <memory>
#include <string>

namespace platform::webrtc {

// libwebrtc's severities, from the most to the least talkative.
enum class RTCLoggingSeverity : int { verbose = 0, info = 1, warning = 2, error = 3, none = 4 };

class RTCCallbackLogger {
 public:
  // One line: its text without libwebrtc's prefix or final line feed, its severity, and the
  // base name of the libwebrtc source file with the line number there (empty and 0 when unknown).
  using Handler = std::function<void(const std::string& message, RTCLoggingSeverity severity,
                                     const std::string& file, int line)>;

  RTCCallbackLogger();
  ~RTCCallbackLogger();  // stops
  RTCCallbackLogger(const RTCCallbackLogger&) = delete;
  RTCCallbackLogger& operator=(const RTCCallbackLogger&) = delete;

  // The lowest severity handed on; `info` initially. `none` hands on nothing. A change takes
  // effect at once, also while running.
  RTCLoggingSeverity severity() const;
  void setSeverity(RTCLoggingSeverity severity);

  // Starts handing lines to `handler`; a running logger first stops. An empty handler only stops.
  void start(Handler handler);
  void stop();
  bool isRunning() const;

  // Switches libwebrtc's own output to standard error off for the process (idempotent). Every
  // entry point of the layer that makes libwebrtc work calls it first.
  static void silenceDirectOutput();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
};

}  // namespace platform::webrtc
