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
// A line repeated within a few seconds is written once: its first time goes through, the repeats
// within the following kRepeatWindowSeconds are counted and left out, and when that window ends
// one record at the line's level says how many there were ("... (N repeats left out)"). libwebrtc
// may write the same complaint thousands of times a second (after a stall of the network, for
// every packet it hears about); different lines pass as before.
//
// Threads: start() may be called from any thread. The lines are logged on libwebrtc's threads,
// the repeat counts on a queue of the bridge's own.

#include <memory>
#include <string>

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

    // How long the repeats of a line written are counted instead of written, in seconds of the
    // process clock (platform::dispatch::Clock).
    static constexpr double kRepeatWindowSeconds = 5.0;

    // What start() hands libwebrtc's lines to: maps each line's level, writes it to the package
    // logger's handler (one record per line of text) and limits its repeats. Thread-safe; the
    // counts of a window are written at its end by a delayed job, which only holds the sink weakly.
    class Sink : public std::enable_shared_from_this<Sink> {
    public:
        static std::shared_ptr<Sink> create(double repeatWindowSeconds = kRepeatWindowSeconds);
        ~Sink();
        void receive(const std::string& message, platform::webrtc::RTCLoggingSeverity severity,
                     const std::string& file, int line);
        // Writes the count of every line whose window has ended (the delayed job calls it).
        void flush();

    private:
        explicit Sink(double repeatWindowSeconds);
        struct State;
        std::unique_ptr<State> state_;
    };
};

}  // namespace pelorix::sdk
