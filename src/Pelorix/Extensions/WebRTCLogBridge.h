#pragma once
// libwebrtc's own log lines in the package logger: one log for the whole module, silenced or
// redirected in one place (the logging facade's handler).
//
// Lines arrive with the source "libwebrtc" and the text "<file>:<line>: <message>", their
// severities mapped verbose -> trace, info -> debug, warning -> warning, error -> error, except
// for a few known lines that are no fault (a clean close's data-channel abort, a video sender
// starting without a maximum bit rate, ...), which go to debug. libwebrtc
// is asked only for lines the logger's handler would write: from warning up at the default
// threshold (info), from info up at debug, everything at trace, errors only at error or critical.
//
// Threads: start() may be called from any thread. The lines are logged on libwebrtc's threads.

#include "Pelorix/Support/Loggable.h"
#include "platform/webrtc/RTCCallbackLogger.h"

namespace pelorix::sdk {

class WebRTCLogBridge {
public:
    // Starts the routing once, and on every later call brings libwebrtc's severity in line with
    // the handler's threshold as it is now (call again after the handler has changed). The
    // process-wide factory calls it before it makes libwebrtc do anything.
    static void start();

    static LogLevel levelFor(platform::webrtc::RTCLoggingSeverity severity);
    // The level of one line: levelFor(severity), or lower for a line known to be benign.
    static LogLevel levelFor(platform::webrtc::RTCLoggingSeverity severity, const std::string& message);
    // The lowest libwebrtc severity whose lines a handler with this threshold writes.
    static platform::webrtc::RTCLoggingSeverity severityFor(LogLevel threshold);
};

}  // namespace pelorix::sdk
