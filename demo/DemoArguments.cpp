#include "demo/DemoArguments.h"

#include <cstdlib>

namespace pelorix::demo {

std::string usageText() {
    return R"(usage: pelorix-demo [--rooms] [--verbose]
       pelorix-demo --url URL --token TOKEN [--no-media] [--stay [SECONDS]] [--send TEXT] [--verbose]
       pelorix-demo -h | --help

Without --url: a call of two scripted hosts, "alice" and "bob", each driving its own call provider
(PelorixProvider), on the development media server started in this process on 127.0.0.1. Every
host callback is printed as it arrives; PNG snapshots of what each host's views show (one with the
background blurred) go to demo-out/.

With --url and --token: joins that server as one participant of a real call. It publishes the
synthetic camera (640x360, 15 fps, simulcast) and microphone (a tone), subscribes to what the
others publish, prints each remote participant's tracks as they arrive and, every second, the
video frames and audio bits received per second, then disconnects.

Options:
  --url URL          the server to join (ws://... or wss://...); needs --token
  --token TOKEN      the access token for that server; needs --url
  --no-media         with --url: publish nothing, only receive
  --stay [SECONDS]   with --url: how long to stay in the call (default 5 s); without SECONDS, until
                     SIGINT or SIGTERM. Either signal ends any stay early with a clean disconnect,
                     and so does a closed standard output (e.g. after | head), with exit status 0.
  --send TEXT        with --url: the data packet sent after joining (default "hello from pelorix-demo")
  --rooms            without --url: the same call of two rooms driven directly, without the call
                     providers (user data, camera and microphone both ways, a reconnect)
  --verbose          the room client's debug log, libwebrtc's informational lines included
  -h, --help         this text

Exit status: 0 done, 1 a step failed or the server ended the session, 2 bad arguments.
)";
}

namespace {

std::optional<double> seconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (!end || *end || !(value >= 0 && value <= 86400)) return std::nullopt;
    return value;
}

// Whether the text reads as a number, so that "--stay -3" is a wrong value, not an option.
bool isNumber(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end && *end == '\0';
}

}  // namespace

ParsedArguments parseArguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    DemoArguments& out = parsed.arguments;
    bool remoteOnly = false;  // an option that only means something with --url was given
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                parsed.error = arg + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            out.help = true;
        } else if (arg == "--url" || arg == "--token" || arg == "--send") {
            auto v = value();
            if (!v) return parsed;
            if (arg == "--url") {
                out.url = *v;
            } else if (arg == "--token") {
                out.token = *v;
            } else {
                out.send = *v;
                remoteOnly = true;
            }
        } else if (arg == "--stay") {
            remoteOnly = true;
            out.stay = DemoArguments::forever;
            // The next argument is the number of seconds unless it is another option.
            if (i + 1 < args.size() && (args[i + 1].rfind("-", 0) != 0 || isNumber(args[i + 1]))) {
                auto s = seconds(args[++i]);
                if (!s) {
                    parsed.error = "--stay takes seconds from 0 to 86400, not \"" + args[i] + "\"";
                    return parsed;
                }
                out.stay = *s;
            }
        } else if (arg == "--no-media") {
            remoteOnly = true;
            out.media = false;
        } else if (arg == "--rooms") {
            out.rooms = true;
        } else if (arg == "--verbose") {
            out.verbose = true;
        } else {
            parsed.error = "unknown option \"" + arg + "\"";
            return parsed;
        }
    }
    if (out.help) return parsed;
    if (out.url.has_value() != out.token.has_value()) {
        parsed.error = "--url and --token go together";
    } else if (remoteOnly && !out.url) {
        parsed.error = "--no-media, --stay and --send go with --url";
    } else if (out.rooms && out.url) {
        parsed.error = "--rooms is a call on the bundled server; it does not go with --url";
    }
    return parsed;
}

}  // namespace pelorix::demo
