/*
 * Holds the demo's help text and turns the argument list into a filled-in settings struct or a
 * one-line refusal. The parser walks the list once from left to right, letting options consume the
 * argument after them, and stops at the first bad one. Rules about which options may be combined
 * are checked only after the walk, so the order on the command line doesn't matter to them.
 * Nothing is printed and the process is not ended here; the caller acts on the result.
 */
#include "demo/DemoArguments.h"

#include "devserver/CommandLine.h"

namespace pelorix::demo {

// The defaults quoted in the text (5 s, the --send greeting) repeat the initialisers in
// DemoArguments, and nothing ties the two together, so change them in both places.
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
  --token TOKEN      the access token for that server; needs --url (neither may be empty)
  --no-media         with --url: publish nothing, only receive
  --stay [SECONDS]   with --url: how long to stay in the call (default 5 s); without SECONDS, until
                     SIGINT or SIGTERM. Either signal ends any stay early with a clean disconnect,
                     and so does a closed standard output (e.g. after | head), with exit status 0.
  --send TEXT        with --url: the data packet sent after joining (default "hello from pelorix-demo")
  --rooms            without --url: the same call of two rooms driven directly, without the call
                     providers (user data, camera and microphone both ways, a reconnect)
  --verbose          the room client's debug log, libwebrtc's informational lines included
  -h, --help         this text

SECONDS is a plain decimal (5, 2.5; no sign, space, exponent or hexadecimal), and an option is
never taken as a value. A bad argument is named on one line.

Exit status: 0 done, 1 a step failed or the session ended without the demo leaving (the last line
says why: the server ended it, another session of this identity took its place, or the connection
was lost), 2 bad arguments.
)";
}

namespace {
// Upper limit for --stay in seconds, 24 hours; the refusal message in parseArguments spells the
// same number out.
constexpr double kMaxStay = 86400;
}  // namespace

// When error is set, arguments holds whatever was read before the refusal, so check error first.
// An option given twice keeps its last value.
ParsedArguments parseArguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    DemoArguments& out = parsed.arguments;
    bool remoteOnly = false;  // an option that only means something with --url was given
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option is never taken as a value: "--url --token X" is a --url without its value.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size() || devserver::isOptionName(args[i + 1])) {
                parsed.error = arg + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            out.help = true;
        } else if (arg == "--url" || arg == "--token" || arg == "--send") {
            auto v = value();
            // The lambda has already written the error message.
            if (!v) return parsed;
            // --send is exempt: an empty text is accepted as the packet to send.
            if (arg != "--send" && v->empty()) {
                // An empty URL or token can only be a slip of the command line (an unset variable).
                parsed.error = arg + (arg == "--url" ? " takes a non-empty URL" : " takes a non-empty token");
                return parsed;
            }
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
            // Set first so that a bare --stay, whether last or followed by another option, means
            // no time limit; a number that follows overwrites it.
            out.stay = DemoArguments::forever;
            // The next argument is the number of seconds unless it is another option; a plain
            // decimal, as the development server reads its numbers.
            if (i + 1 < args.size() && !devserver::isOptionName(args[i + 1])) {
                // The index moves inside the call, so args[i] in the message below is the refused
                // text itself.
                if (!devserver::parseDecimal(args[++i], true, 0, kMaxStay, out.stay)) {
                    parsed.error = "--stay takes seconds from 0 to 86400, not \"" + args[i] + "\"";
                    return parsed;
                }
            }
        } else if (arg == "--no-media") {
            remoteOnly = true;
            out.media = false;
        } else if (arg == "--rooms") {
            out.rooms = true;
        } else if (arg == "--verbose") {
            out.verbose = true;
        } else {
            parsed.error = "unknown option \"" + arg + "\" (pelorix-demo --help lists the options)";
            return parsed;
        }
    }
    // Help skips the combination checks, so "--help --url X" is accepted. It doesn't end the walk,
    // though: "--help --bogus" is still refused for the unknown option.
    if (out.help) return parsed;
    // True when exactly one of the two was given. Past this check they are both present or both
    // absent, which is why the branches below test only the URL.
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
