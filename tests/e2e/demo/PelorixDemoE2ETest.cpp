// The demo binary as a user runs it: its command line, and joined to the development server
// running as a process of its own, where demos publish and receive media, show libwebrtc's lines
// only through the package logger, and leave cleanly on SIGINT and SIGTERM and on a closed standard
// output; and the README's example programs (a room, and a host's call provider) rendering a demo's
// video, without libwebrtc's warnings, and the provider's example ending at once on a failed connect.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "devserver/DevServer.h"
#include "support/ChildProcess.h"
#include "support/PlainHttpServer.h"

namespace pelorix::demo {
namespace {

using pelorix::testing::ChildProcess;

// Seconds for a process to start and say what it must: starting a sanitized 200 MB binary took 6
// to 10 s on a loaded machine, and starting and ending one took over 20 s while many ran at once.
constexpr double kStart = 60.0;
constexpr double kMedia = 90.0;   // seconds for media to flow between processes on a busy machine
constexpr double kLeave = 30.0;   // seconds for a clean disconnect and exit
constexpr double kFailedConnect = 10.0;  // seconds for a connect that cannot succeed to end the example

std::unique_ptr<ChildProcess> demo(std::vector<std::string> args) {
    args.insert(args.begin(), PELORIX_DEMO_BINARY);
    return std::make_unique<ChildProcess>(std::move(args));
}

// Whether a demo started with --stay said, in time, that it stays in the call.
bool saysItStays(ChildProcess& process) {
    return process
        .waitForLine([](const std::string& l) { return l.find("staying in the call") != std::string::npos; }, kMedia)
        .has_value();
}

// The exit code of a program whose connect cannot succeed, once it has ended within
// `kFailedConnect` of its first line of output (or of the end of its output). Timed from there:
// starting a large sanitized binary on a loaded machine can itself take seconds.
std::optional<int> exitAfterAFailedConnect(ChildProcess& process) {
    process.waitForLine([](const std::string&) { return true; }, kStart);
    return process.waitForExit(kFailedConnect);
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// The development server as a process, with a token for each identity in the room "demo".
class DevServerProcess {
public:
    explicit DevServerProcess(const std::vector<std::string>& identities,
                              const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{PELORIX_DEVSERVER_BINARY};
        args.insert(args.end(), options.begin(), options.end());
        for (const auto& identity : identities) {
            args.insert(args.end(), {"--issue", identity, "demo"});
        }
        process = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{
                                                           {"PELORIX_DEVSERVER_SECRET", "demo-test-secret"}});
        auto listening = process->waitForLine(
            [](const std::string& l) { return l.rfind("devserver listening on ", 0) == 0; }, kStart);
        if (!listening) throw std::runtime_error("devserver did not start:\n" + process->transcript());
        url = listening->substr(std::string("devserver listening on ").size());
        if (!process->waitForLine([](const std::string&) { return true; }, kStart, identities.size())) {
            throw std::runtime_error("devserver issued no tokens:\n" + process->transcript());
        }
        auto lines = process->outputLines();
        for (size_t i = 0; i < identities.size(); ++i) tokens[identities[i]] = lines.at(1 + i);
    }

    std::unique_ptr<ChildProcess> process;
    std::string url;
    std::map<std::string, std::string> tokens;
};

// A demo's report on a peer: "receiving from <who>: video "camera" WxH F frames/s, audio
// "microphone" B kbit/s", with who, F and B as its groups (F unmatched for "no frame yet").
const std::regex& receptionReport() {
    static const std::regex report(
        R"(receiving from (\w+): video "camera" (?:\d+x\d+ ([0-9.]+) frames/s|no frame yet), audio "microphone" ([0-9.]+) kbit/s)");
    return report;
}

// A report on `who` with F and B above zero.
std::function<bool(const std::string&)> receivingMediaFrom(const std::string& who) {
    return [who](const std::string& line) {
        std::smatch m;
        return std::regex_search(line, m, receptionReport()) && m[1] == who && m[2].matched &&
               std::stod(m[2]) > 0 && std::stod(m[3]) > 0;
    };
}

// A line of the package logger at `levels` whose source matches `source` (any by default).
bool isLoggerLine(const std::string& line, const std::string& levels, const std::string& source = "[^\\]]*") {
    const std::regex loggerLine("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{4} (" + levels + ") PelorixSDK : \\[" +
                                source + "\\] .*");
    return std::regex_match(line, loggerLine);
}

// A line of the demo's own ("  12.345  room: ...") or of the package logger at `levels`.
bool isDemoOrLoggerLine(const std::string& line, const std::string& levels) {
    static const std::regex demoLine(R"(^ *[0-9]+\.[0-9]{3}  \w+: .*)");
    return std::regex_match(line, demoLine) || isLoggerLine(line, levels);
}

// libwebrtc's warnings are its own fall-backs on the way; at the default level the demo and the
// examples write only its errors.
void expectNoLibwebrtcWarning(const ChildProcess& process) {
    for (const auto& line : process.outputLines()) EXPECT_FALSE(isLoggerLine(line, "warning", "libwebrtc")) << line;
}

// The known non-faults of a clean call: libwebrtc's benign lines of a video sender's start and a
// clean close, and signalling work that crossed the leave.
bool isCleanCallLine(const std::string& line) {
    static const char* const texts[] = {"Initial encoder max bitrate", "User-Initiated Abort",
                                        "Called in wrong state: closed", "Failed to send mute signal",
                                        "failed to send answer", "sendRequest(_:enqueueIfReconnecting:) not connected",
                                        "sendRequest(_:enqueueIfReconnecting:) webSocket is nil",
                                        "Failed to send candidate", "failed to add ice candidate"};
    return std::any_of(std::begin(texts), std::end(texts), [&](const char* text) { return line.find(text) != std::string::npos; });
}

TEST(PelorixDemoCommandLine, HelpExitsZeroAndBadArgumentsAreNamedWithExitTwo) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // expected on standard output
        std::string err;  // expected on standard error
    } cases[] = {
        {{"--help"}, 0, "usage: pelorix-demo", ""},
        {{"-h"}, 0, "usage: pelorix-demo", ""},
        {{"--url", "ws://127.0.0.1:1", "--help"}, 0, "usage: pelorix-demo", ""},
        {{"--bogus"}, 2, "", "pelorix-demo: unknown option \"--bogus\""},
        {{"extra"}, 2, "", "pelorix-demo: unknown option \"extra\""},
        {{"--url", "ws://127.0.0.1:1"}, 2, "", "pelorix-demo: --url and --token go together"},
        {{"--token", "t"}, 2, "", "pelorix-demo: --url and --token go together"},
        {{"--stay", "3"}, 2, "", "pelorix-demo: --no-media, --stay and --send go with --url"},
        {{"--no-media"}, 2, "", "pelorix-demo: --no-media, --stay and --send go with --url"},
        {{"--rooms", "--url", "u", "--token", "t"}, 2, "", "pelorix-demo: --rooms is a call on the bundled server"},
        {{"--url", "u", "--token", "t", "--stay", "soon"}, 2, "", "--stay takes seconds from 0 to 86400, not \"soon\""},
        {{"--url", "u", "--token", "t", "--stay", "90000"}, 2, "", "--stay takes seconds from 0 to 86400"},
        {{"--url", "u", "--token", "t", "--stay", "-3"}, 2, "", "--stay takes seconds from 0 to 86400, not \"-3\""},
        {{"--url", "u", "--token"}, 2, "", "pelorix-demo: --token needs a value"},
        // An empty value (an unset variable in a script) is refused as a usage error, not tried.
        {{"--url", "", "--token", "t"}, 2, "", "pelorix-demo: --url takes a non-empty URL"},
        {{"--token", "t", "--url", ""}, 2, "", "pelorix-demo: --url takes a non-empty URL"},
        {{"--url", "ws://127.0.0.1:1", "--token", ""}, 2, "", "pelorix-demo: --token takes a non-empty token"},
        // As the development server reads its options: an option is never taken as a value, and
        // seconds are plain decimals.
        {{"--url", "--token", "t"}, 2, "", "pelorix-demo: --url needs a value"},
        {{"--url", "u", "--token", "--stay"}, 2, "", "pelorix-demo: --token needs a value"},
        {{"--url", "u", "--token", "t", "--send", "--verbose"}, 2, "", "pelorix-demo: --send needs a value"},
        {{"--url", "u", "--token", "t", "--stay", "0x10"}, 2, "", "--stay takes seconds from 0 to 86400, not \"0x10\""},
        {{"--url", "u", "--token", "t", "--stay", "1e3"}, 2, "", "--stay takes seconds from 0 to 86400, not \"1e3\""},
        {{"--url", "u", "--token", "t", "--stay", " 5"}, 2, "", "--stay takes seconds from 0 to 86400, not \" 5\""},
        {{"--url", "u", "--token", "t", "--stay", "+5"}, 2, "", "--stay takes seconds from 0 to 86400, not \"+5\""},
        {{"--url", "u", "--token", "t", "--stay", ".5"}, 2, "", "--stay takes seconds from 0 to 86400, not \".5\""},
        {{"--url", "u", "--token", "t", "--stay", "inf"}, 2, "", "--stay takes seconds from 0 to 86400, not \"inf\""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto process = demo(c.args);
        ASSERT_EQ(process->waitForExit(kStart), c.exitCode) << process->transcript();
        auto out = process->outputLines();
        auto err = process->errorLines();
        if (c.out.empty()) {
            EXPECT_TRUE(out.empty()) << process->transcript();
        } else {
            EXPECT_TRUE(contains(out, c.out)) << process->transcript();
        }
        if (c.err.empty()) {
            EXPECT_TRUE(err.empty()) << process->transcript();
        } else {
            EXPECT_TRUE(contains(err, c.err)) << process->transcript();
        }
        // A refusal is one line, not the usage.
        if (c.exitCode == 2) {
            EXPECT_EQ(err.size(), 1u) << process->transcript();
        }
    }
}

TEST(DevServerCommandLine, HelpNeedsNoSecretAndBadOptionsAreNamedWithExitTwo) {
    const std::map<std::string, std::string> withSecret{{"PELORIX_DEVSERVER_SECRET", "cli-test-secret"}};
    const struct {
        std::vector<std::string> args;
        bool secret;
        int exitCode;
        std::string out;  // expected on standard output
        std::string err;  // expected on standard error
    } cases[] = {
        {{"--help"}, false, 0, "usage: devserver", ""},
        {{"-h"}, false, 0, "--departure-timeout", ""},
        {{"--help"}, false, 0, "SSL_CERT_FILE", ""},
        {{}, false, 2, "", "devserver: set PELORIX_DEVSERVER_SECRET"},
        {{"--bogus"}, true, 2, "", "devserver: unknown option \"--bogus\""},
        // A missing value is named on its own line; an option is never taken as a value.
        {{"--issue", "alice"}, true, 2, "", "devserver: --issue needs an identity and a room"},
        {{"--issue", "alice", "--port", "0"}, true, 2, "", "devserver: --issue needs an identity and a room"},
        {{"--issue", "--tls", "demo"}, true, 2, "", "devserver: --issue needs an identity and a room"},
        {{"--port"}, true, 2, "", "devserver: --port needs a value"},
        {{"--port", "--tls"}, true, 2, "", "devserver: --port needs a value"},
        {{"--host"}, true, 2, "", "devserver: --host needs a value"},
        {{"--departure-timeout"}, true, 2, "", "devserver: --departure-timeout needs a value"},
        {{"--token-ttl", "--issue", "a", "b"}, true, 2, "", "devserver: --token-ttl needs a value"},
        // Numbers are plain decimals; only --departure-timeout takes a fractional part.
        {{"--departure-timeout", "0x10"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"0x10\""},
        {{"--departure-timeout", "0x1p4"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"0x1p4\""},
        {{"--departure-timeout", "1e-9"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"1e-9\""},
        {{"--departure-timeout", " 5"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \" 5\""},
        {{"--departure-timeout", ".5"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \".5\""},
        {{"--departure-timeout", "5."}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"5.\""},
        {{"--departure-timeout", "+5"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"+5\""},
        {{"--departure-timeout", "inf"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"inf\""},
        {{"--departure-timeout", "86400.5"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400"},
        {{"--token-ttl", " 60"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \" 60\""},
        {{"--token-ttl", "0x10"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"0x10\""},
        {{"--port", "+80"}, true, 2, "", "devserver: --port takes a number from 0 to 65535, not \"+80\""},
        {{"--port", "8e1"}, true, 2, "", "devserver: --port takes a number from 0 to 65535, not \"8e1\""},
        {{"--port", "80.0"}, true, 2, "", "devserver: --port takes a number from 0 to 65535, not \"80.0\""},
        {{"--departure-timeout", "-3"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400, not \"-3\""},
        {{"--departure-timeout", "1e300"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400"},
        {{"--departure-timeout", "86401"}, true, 2, "", "--departure-timeout takes seconds from 0 to 86400"},
        {{"--token-ttl", "soon"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"soon\""},
        {{"--token-ttl", "0"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"0\""},
        {{"--token-ttl", "1e300"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"1e300\""},
        {{"--token-ttl", "99999999999999999999"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000"},
        {{"--token-ttl", "31536001"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000"},
        {{"--token-ttl", "1.5"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"1.5\""},
        {{"--token-ttl", "-60"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"-60\""},
        {{"--token-ttl", "60s"}, true, 2, "", "--token-ttl takes whole seconds from 1 to 31536000, not \"60s\""},
        {{"--issue", "", "demo"}, true, 2, "", "--issue takes a non-empty identity and room, not \"\" \"demo\""},
        {{"--issue", "alice", ""}, true, 2, "", "devserver: --issue takes a non-empty identity and room"},
        {{"--port", "70000"}, true, 2, "", "devserver: --port takes a number from 0 to 65535, not \"70000\""},
        {{"--port", ""}, true, 2, "", "devserver: --port takes a number from 0 to 65535, not \"\""},
        {{"--host", "not-an-address"}, true, 2, "", "devserver: --host takes an IP address, not \"not-an-address\""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args{PELORIX_DEVSERVER_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess process(args, c.secret ? withSecret : std::map<std::string, std::string>{});
        const auto exitCode = process.waitForExit(kStart);
        EXPECT_EQ(exitCode, c.exitCode) << process.transcript();
        if (exitCode != c.exitCode) continue;
        if (!c.out.empty()) {
            EXPECT_TRUE(contains(process.outputLines(), c.out)) << process.transcript();
        }
        if (!c.err.empty()) {
            EXPECT_TRUE(contains(process.errorLines(), c.err)) << process.transcript();
        }
        // A bad option is one line, not the usage.
        if (c.exitCode == 2) {
            EXPECT_EQ(process.errorLines().size(), 1u) << process.transcript();
        }
    }
}

// Plain decimals within range start the server, a fractional departure time-out among them.
TEST(DevServerCommandLine, PlainDecimalValuesAreTaken) {
    DevServerProcess server({"alice"}, {"--port", "0", "--departure-timeout", "2.5", "--token-ttl", "0060"});
    EXPECT_EQ(server.url.rfind("ws://127.0.0.1:", 0), 0u) << server.url;
    EXPECT_FALSE(server.tokens["alice"].empty());
}

TEST(PelorixDemoCommandLine, EveryOptionOfTheHelpIsDescribedThereAndInTheReadme) {
    auto process = demo({"--help"});
    ASSERT_EQ(process->waitForExit(kStart), 0);
    std::set<std::string> options;
    std::set<std::string> described;  // options that start a line of the option list
    const std::regex option(R"((^|[\s\[|])(--[a-z][a-z-]*|-h)\b)");
    const std::regex listed(R"(^  (-h, )?(--[a-z][a-z-]*)\b.*\S.*)");
    for (const auto& line : process->outputLines()) {
        for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it) options.insert((*it)[2]);
        std::smatch m;
        if (std::regex_match(line, m, listed)) {
            described.insert(m[2]);
            if (m[1].matched) described.insert("-h");
        }
    }
    ASSERT_GE(options.size(), 8u) << process->transcript();
    for (const auto& o : options) EXPECT_TRUE(described.count(o)) << o << " is not in the option list of --help";

    std::ifstream file(std::string(PELORIX_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    const std::string text = readme.str();
    const auto section = text.find("## The demo");
    ASSERT_NE(section, std::string::npos);
    const std::string demoSection = text.substr(section, text.find("\n## ", section + 1) - section);
    for (const auto& o : options) EXPECT_NE(demoSection.find("`" + o), std::string::npos) << o << " is not in the README";
}

TEST(PelorixDemoRemote, DemosInACallSendAndReceiveMediaAndLeaveCleanlyOnSignals) {
    DevServerProcess server({"alice", "bob", "carol"});
    auto alice = demo({"--url", server.url, "--token", server.tokens["alice"], "--stay"});
    auto bob = demo({"--url", server.url, "--token", server.tokens["bob"], "--stay", "--verbose"});
    auto carol = demo({"--url", server.url, "--token", server.tokens["carol"], "--stay", "--no-media"});

    EXPECT_TRUE(alice->waitForLine(receivingMediaFrom("bob"), kMedia)) << alice->transcript();
    EXPECT_TRUE(bob->waitForLine(receivingMediaFrom("alice"), kMedia)) << bob->transcript();
    EXPECT_TRUE(carol->waitForLine(receivingMediaFrom("alice"), kMedia)) << carol->transcript();
    EXPECT_TRUE(carol->waitForLine(receivingMediaFrom("bob"), kMedia)) << carol->transcript();
    EXPECT_TRUE(alice->waitForLine([](const auto& l) { return l.find("audio played out: ") != std::string::npos &&
                                                             l.find("audio played out: 0.0 of") == std::string::npos; },
                                   kStart))
        << alice->transcript();

    alice->signal(SIGTERM);
    bob->signal(SIGINT);
    carol->signal(SIGTERM);
    const std::pair<ChildProcess*, std::string> left[] = {{alice.get(), "SIGTERM"}, {bob.get(), "SIGINT"}, {carol.get(), "SIGTERM"}};
    for (const auto& [process, signal] : left) {
        EXPECT_EQ(process->waitForExit(kLeave), 0) << process->transcript();
        auto out = process->outputLines();
        EXPECT_TRUE(contains(out, "room: " + signal + ": leaving the call")) << process->transcript();
        // The leave may cross the server closing the socket, so a short "reconnecting" can come first.
        EXPECT_TRUE(contains(out, "-> disconnected(user)")) << process->transcript();
        EXPECT_TRUE(process->errorLines().empty()) << process->transcript();
    }

    // --no-media publishes nothing: the others never subscribe to anything of carol's.
    EXPECT_FALSE(contains(alice->outputLines(), "of carol")) << alice->transcript();
    EXPECT_FALSE(contains(bob->outputLines(), "of carol")) << bob->transcript();
    EXPECT_FALSE(contains(carol->outputLines(), "publishing")) << carol->transcript();

    // Each track is measured from its arrival: no line reports a size before its first frame.
    for (auto* process : {alice.get(), bob.get(), carol.get()}) {
        for (const auto& line : process->outputLines()) EXPECT_EQ(line.find(" 0x0 "), std::string::npos) << line;
    }

    // At the default level every line is the demo's or a warning or worse of the package logger:
    // libwebrtc's lines come only through it.
    for (const auto& line : alice->outputLines()) EXPECT_TRUE(isDemoOrLoggerLine(line, "warning|error|critical")) << line;
    expectNoLibwebrtcWarning(*alice);
    expectNoLibwebrtcWarning(*carol);
    // A call that ends well reports none of the known non-faults of a clean call as a warning or
    // an error.
    static const std::regex warningOrWorse(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{4} (warning|error|critical) )");
    for (auto* process : {alice.get(), carol.get()}) {
        for (const auto& line : process->outputLines()) {
            if (std::regex_search(line, warningOrWorse)) {
                EXPECT_FALSE(isCleanCallLine(line)) << line;
            }
        }
    }
    // With --verbose libwebrtc's informational lines show up through the logger too, one record per line.
    const auto verbose = bob->outputLines();
    EXPECT_TRUE(std::any_of(verbose.begin(), verbose.end(), [](const auto& l) {
        return l.find(" debug PelorixSDK : [libwebrtc] ") != std::string::npos && isDemoOrLoggerLine(l, "debug");
    })) << bob->transcript();
    const std::regex rawLibwebrtc(R"(^(\[[0-9]{3}:[0-9]{3}\])?\(?[a-z0-9_]+\.cc:[0-9]+\)?:? )");
    for (const auto& line : verbose) EXPECT_FALSE(std::regex_search(line, rawLibwebrtc)) << line;
    for (const auto& line : verbose) EXPECT_NE(line.rfind("WebRTC.", 0), 0u) << line;
    // The server's libwebrtc, the field trials' line of its first peer connection included, goes
    // through its logger too.
    for (const auto& line : server.process->errorLines()) EXPECT_FALSE(std::regex_search(line, rawLibwebrtc)) << line;
    for (const auto& line : server.process->outputLines()) EXPECT_FALSE(std::regex_search(line, rawLibwebrtc)) << line;
}

TEST(PelorixDemoRemote, ATimedStayEndsOnItsOwnWithACleanDisconnect) {
    DevServerProcess server({"dora"});
    auto dora = demo({"--url", server.url, "--token", server.tokens["dora"], "--no-media", "--stay", "0.5", "--send", "hi"});
    ASSERT_EQ(dora->waitForExit(kLeave), 0) << dora->transcript();
    const auto out = dora->outputLines();
    EXPECT_TRUE(contains(out, "room: sending reliable data \"hi\"")) << dora->transcript();
    EXPECT_TRUE(contains(out, "room: staying in the call for 0.5 s")) << dora->transcript();
    EXPECT_TRUE(contains(out, "-> disconnected(user)")) << dora->transcript();
    EXPECT_FALSE(contains(out, "leaving the call")) << dora->transcript();
}

TEST(PelorixDemoRemote, AClosedStandardOutputEndsTheStayWithACleanLeave) {
    // A departure timeout far beyond the wait below: only a clean leave reaches the peer in time.
    DevServerProcess server({"hank", "iris"}, {"--departure-timeout", "300"});
    auto hank = demo({"--url", server.url, "--token", server.tokens["hank"], "--stay"});
    ASSERT_TRUE(saysItStays(*hank)) << hank->transcript();
    auto iris = demo({"--url", server.url, "--token", server.tokens["iris"], "--stay"});
    // iris prints a report every second while she receives hank's media; her reader stops there.
    ASSERT_TRUE(iris->waitForLine(receivingMediaFrom("hank"), kMedia)) << iris->transcript();
    ASSERT_TRUE(
        hank->waitForLine([](const auto& l) { return l.find("room: iris joined") != std::string::npos; }, kStart))
        << hank->transcript();
    iris->closeOutput();

    // Her next report fails to write: she leaves as on SIGINT and exits 0, not killed by SIGPIPE.
    EXPECT_EQ(iris->waitForExit(kLeave), 0) << iris->transcript();
    EXPECT_TRUE(contains(iris->errorLines(), "pelorix-demo: standard output is closed: leaving the call"))
        << iris->transcript();
    EXPECT_TRUE(hank->waitForLine([](const auto& l) { return l.find("room: iris left") != std::string::npos; }, kLeave))
        << hank->transcript();
    hank->signal(SIGTERM);
    EXPECT_EQ(hank->waitForExit(kLeave), 0) << hank->transcript();
}

// A stay that ends without the demo leaving: its room's last state names the reason, and the demo's
// last line says what happened, one of three, after what the end took with it (another participant
// leaving, its tracks unsubscribed); it exits 1.
TEST(PelorixDemoRemote, AStayEndedFromOutsideSaysWhatEndedItLast) {
    const std::string ends[] = {"room: the server ended the session",
                                "room: another session of this identity took its place",
                                "room: the connection was lost"};
    const struct {
        std::string what;
        std::function<std::unique_ptr<ChildProcess>(DevServerProcess&)> end;  // returns what took the place
        std::string state;
        std::string said;
        bool serverGone;  // sam's stay ends with rosa's
    } cases[] = {
        {"the server stops", [](DevServerProcess& s) { s.process->signal(SIGTERM); return nullptr; },
         "-> disconnected(serverShutdown)", ends[0], true},
        {"the identity joins again",
         [](DevServerProcess& s) {
             return demo({"--url", s.url, "--token", s.tokens["rosa"], "--stay", "--no-media"});
         },
         "-> disconnected(duplicateIdentity)", ends[1], false},
        // Killed, the server tells nobody: the room gives the session up after its reconnects.
        {"the server is killed", [](DevServerProcess& s) { s.process->signal(SIGKILL); return nullptr; },
         "-> disconnected(networkError)", ends[2], true},
    };
    static const std::regex demoLine(R"(^ *[0-9]+\.[0-9]{3}  \w+: .*)");
    auto lastDemoLine = [](const std::vector<std::string>& lines) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (std::regex_match(*it, demoLine)) return *it;
        }
        return std::string();
    };
    auto endsWith = [](const std::string& line, const std::string& end) {
        return line.size() >= end.size() && line.compare(line.size() - end.size(), std::string::npos, end) == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DevServerProcess server({"rosa", "sam"});
        auto sam = demo({"--url", server.url, "--token", server.tokens["sam"], "--stay"});
        ASSERT_TRUE(saysItStays(*sam)) << sam->transcript();
        auto rosa = demo({"--url", server.url, "--token", server.tokens["rosa"], "--stay", "--no-media"});
        ASSERT_TRUE(saysItStays(*rosa)) << rosa->transcript();
        ASSERT_TRUE(rosa->waitForLine(
            [&endsWith](const std::string& l) {
                return l.find("subscribed to video track") != std::string::npos && endsWith(l, " of sam");
            },
            kMedia))
            << rosa->transcript();
        auto successor = c.end(server);
        EXPECT_EQ(rosa->waitForExit(kMedia), 1) << rosa->transcript();
        const auto out = rosa->outputLines();
        EXPECT_TRUE(contains(out, c.state)) << rosa->transcript();
        for (const auto& end : ends) EXPECT_EQ(contains(out, end), end == c.said) << end << "\n" << rosa->transcript();
        EXPECT_FALSE(contains(out, "leaving the call")) << rosa->transcript();
        // The end took sam with it, and said so before its reason.
        EXPECT_TRUE(contains(out, "room: sam left")) << rosa->transcript();
        EXPECT_TRUE(endsWith(lastDemoLine(out), c.said)) << rosa->transcript();
        if (c.serverGone) {
            EXPECT_EQ(sam->waitForExit(kMedia), 1) << sam->transcript();
            EXPECT_TRUE(endsWith(lastDemoLine(sam->outputLines()), c.said)) << sam->transcript();
        } else {
            sam->signal(SIGTERM);
            EXPECT_EQ(sam->waitForExit(kLeave), 0) << sam->transcript();
        }
        if (successor) {
            // The session that took the place stays in the call and leaves cleanly.
            ASSERT_TRUE(saysItStays(*successor)) << successor->transcript();
            successor->signal(SIGTERM);
            EXPECT_EQ(successor->waitForExit(kLeave), 0) << successor->transcript();
            EXPECT_TRUE(contains(successor->outputLines(), "room: SIGTERM: leaving the call")) << successor->transcript();
            EXPECT_TRUE(contains(successor->outputLines(), "-> disconnected(user)")) << successor->transcript();
        }
    }
}

TEST(RoomExample, ConnectsPublishesTheCameraRendersARemoteVideoAndDisconnects) {
    DevServerProcess server({"dave", "erin"});
    auto dave = demo({"--url", server.url, "--token", server.tokens["dave"], "--stay"});
    ASSERT_TRUE(saysItStays(*dave)) << dave->transcript();
    ChildProcess example({PELORIX_ROOM_EXAMPLE_BINARY, server.url, server.tokens["erin"]});
    EXPECT_EQ(example.waitForExit(kMedia), 0) << example.transcript();
    const auto out = example.outputLines();
    EXPECT_TRUE(contains(out, "connection state disconnected(nil) -> connecting")) << example.transcript();
    EXPECT_TRUE(contains(out, "showing the video of dave")) << example.transcript();
    EXPECT_TRUE(contains(out, "remote video is rendering")) << example.transcript();
    EXPECT_TRUE(contains(out, "-> disconnected(user)")) << example.transcript();
    // Exit code 0 says the camera was published, too: a failed publish ends the example with 1.
    EXPECT_TRUE(example.errorLines().empty()) << example.transcript();
    expectNoLibwebrtcWarning(example);
    dave->signal(SIGTERM);
    EXPECT_EQ(dave->waitForExit(kLeave), 0) << dave->transcript();
}

// A connect that cannot succeed: the room example and the demo print the room's last change of
// state before they end (its event comes after the connect has failed). A few rounds of each, since
// the end could outrun the event only now and then.
TEST(Examples, AFailedConnectPrintsTheLastStateChangeBeforeTheEnd) {
    const std::string last = "connection state connecting -> disconnected(networkError)";
    for (int round = 0; round < 4; ++round) {
        for (const char* url : {"ws://", "not a url", "ws://127.0.0.1:1"}) {
            SCOPED_TRACE(std::string(url) + ", round " + std::to_string(round));
            ChildProcess example({PELORIX_ROOM_EXAMPLE_BINARY, url, "a-token"});
            ASSERT_EQ(exitAfterAFailedConnect(example), 1) << example.transcript();
            EXPECT_TRUE(contains(example.outputLines(), last)) << example.transcript();
            auto pelorixDemo = demo({"--url", url, "--token", "a-token"});
            ASSERT_EQ(exitAfterAFailedConnect(*pelorixDemo), 1) << pelorixDemo->transcript();
            EXPECT_TRUE(contains(pelorixDemo->outputLines(), "room: " + last)) << pelorixDemo->transcript();
        }
    }
}

TEST(ProviderExample, ConnectsPublishesShowsARemoteVideoAndDisconnectsCleanly) {
    DevServerProcess server({"frank", "grace"});
    auto frank = demo({"--url", server.url, "--token", server.tokens["frank"], "--stay"});
    ASSERT_TRUE(saysItStays(*frank)) << frank->transcript();
    ChildProcess example({PELORIX_PROVIDER_EXAMPLE_BINARY, server.url, server.tokens["grace"]});
    EXPECT_EQ(example.waitForExit(kMedia), 0) << example.transcript();
    const auto out = example.outputLines();
    const auto at = [&](const std::string& text) {
        return std::find_if(out.begin(), out.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    // In this order: connected, frank's video shown, then the provider's and the room's ends.
    const auto connected = at("session connected");
    const auto video = at("video of frank available");
    const auto rendering = at("remote video is rendering");
    const auto left = at("left the session");
    ASSERT_NE(connected, out.end()) << example.transcript();
    ASSERT_NE(video, out.end()) << example.transcript();
    ASSERT_NE(rendering, out.end()) << example.transcript();
    ASSERT_NE(left, out.end()) << example.transcript();
    EXPECT_LT(connected, video) << example.transcript();
    EXPECT_LT(video, rendering) << example.transcript();
    EXPECT_LT(rendering, left) << example.transcript();
    EXPECT_TRUE(contains(out, "camera published")) << example.transcript();
    EXPECT_TRUE(contains(out, "microphone published")) << example.transcript();
    EXPECT_EQ(std::count_if(rendering, left, [](const auto& l) { return l == "session disconnected"; }), 2)
        << example.transcript();
    EXPECT_TRUE(example.errorLines().empty()) << example.transcript();
    expectNoLibwebrtcWarning(example);
    // The demo sees the host's participant come and go (the example leaves once it sees video, so
    // what the demo received of it by then depends on the machine's load).
    for (const std::string text : {"grace joined", "grace left"}) {
        EXPECT_TRUE(frank->waitForLine([&](const std::string& l) {
            return l.find(text) != std::string::npos && l.find("grace") != std::string::npos;
        }, kStart)) << text << "\n" << frank->transcript();
    }
    frank->signal(SIGTERM);
    EXPECT_EQ(frank->waitForExit(kLeave), 0) << frank->transcript();
}

// The server leaves one participant's camera add-track request unanswered, so that its publish
// fails once the room has waited for it.
class UnansweredCamera final : public devserver::ServerHooks {
public:
    explicit UnansweredCamera(std::string identity) : identity_(std::move(identity)) {}
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        return request.has_add_track() && request.add_track().type() == pelorix::VIDEO &&
               session->info().identity == identity_;
    }

private:
    const std::string identity_;
};

// The example sees the other's video long before its own camera's publish has failed: it stays
// until that publish has settled, then leaves cleanly and says which publish did not go through,
// with exit status 1. Leaving earlier would cut the publish off ("the room was left while
// publishing") and let the example end as if all had gone well.
TEST(ProviderExample, LeavesOnceItsPublishesHaveSettledAndSaysWhichFailed) {
    devserver::DevServerSettings settings;
    settings.tokenSecret = "example-test-secret";
    devserver::DevServer server(settings);
    server.setHooks(std::make_shared<UnansweredCamera>("grace"));
    server.start();
    auto frank = demo({"--url", server.url(), "--token", server.tokens().issue("frank", "frank", "demo"), "--stay"});
    ASSERT_TRUE(saysItStays(*frank)) << frank->transcript();
    ChildProcess example({PELORIX_PROVIDER_EXAMPLE_BINARY, server.url(), server.tokens().issue("grace", "grace", "demo")});
    EXPECT_EQ(example.waitForExit(kMedia), 1) << example.transcript();
    const auto out = example.outputLines();
    EXPECT_TRUE(contains(out, "remote video is rendering")) << example.transcript();
    EXPECT_TRUE(contains(out, "microphone published")) << example.transcript();
    EXPECT_FALSE(contains(out, "camera published")) << example.transcript();
    EXPECT_TRUE(contains(out, "left the session")) << example.transcript();
    EXPECT_TRUE(contains(example.errorLines(), "failed: the camera was not published")) << example.transcript();
    EXPECT_FALSE(contains(example.errorLines(), "failed: the microphone was not published")) << example.transcript();
    EXPECT_FALSE(contains(out, "the room was left while publishing")) << example.transcript();
    EXPECT_FALSE(contains(example.errorLines(), "the room was left while publishing")) << example.transcript();
    frank->signal(SIGTERM);
    EXPECT_EQ(frank->waitForExit(kLeave), 0) << frank->transcript();
}

TEST(Examples, AClosedStandardOutputDoesNotKillThemBeforeTheyLeave) {
    // A departure timeout far beyond the wait below: only a clean leave reaches the peer in time.
    DevServerProcess server({"judy", "kim"}, {"--departure-timeout", "300"});
    auto judy = demo({"--url", server.url, "--token", server.tokens["judy"], "--stay"});
    ASSERT_TRUE(saysItStays(*judy)) << judy->transcript();
    for (const char* binary : {PELORIX_ROOM_EXAMPLE_BINARY, PELORIX_PROVIDER_EXAMPLE_BINARY}) {
        SCOPED_TRACE(binary);
        const size_t seen = judy->outputLines().size();
        ChildProcess example({binary, server.url, server.tokens["kim"]});
        // Its reader goes away after the first line, as `| head -1` does; the example goes on writing.
        ASSERT_TRUE(example.waitForLine([](const std::string&) { return true; }, kStart)) << example.transcript();
        example.closeOutput();
        // Its own verdict went to the closed output: what the peer saw of it tells why it failed.
        EXPECT_EQ(example.waitForExit(kMedia), 0) << example.transcript() << judy->transcript();
        EXPECT_TRUE(judy->waitForLine([](const auto& l) { return l.find("room: kim left") != std::string::npos; },
                                      kLeave, seen))
            << judy->transcript();
    }
    judy->signal(SIGTERM);
    EXPECT_EQ(judy->waitForExit(kLeave), 0) << judy->transcript();
}

TEST(ProviderExample, AFailedConnectEndsAtOnceWithExitOne) {
    DevServerProcess server({"grace"});
    const struct {
        std::string what;
        std::string url;
        std::string token;
    } cases[] = {
        {"a wrong token", server.url, "not-a-token"},
        {"a token whose signature is not the server's", server.url,
         server.tokens["grace"].substr(0, server.tokens["grace"].size() - 4) + "AAAA"},
        {"a refused port", "ws://127.0.0.1:1", server.tokens["grace"]},
        {"a malformed URL", "ws://127.0.0.1:notaport", server.tokens["grace"]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess example({PELORIX_PROVIDER_EXAMPLE_BINARY, c.url, c.token});
        // Within seconds, not after the 30 s wait for a connect or a remote video.
        ASSERT_EQ(exitAfterAFailedConnect(example), 1) << example.transcript();
        EXPECT_TRUE(contains(example.outputLines(), "session disconnected")) << example.transcript();
        EXPECT_TRUE(contains(example.errorLines(), "failed: the session ended before it connected"))
            << example.transcript();
        EXPECT_FALSE(contains(example.outputLines(), "session connected")) << example.transcript();
        EXPECT_FALSE(contains(example.outputLines(), "no remote video")) << example.transcript();
    }
}

// What each example prints when its session ends before it is done, and the line that says its
// session is up.
struct ExampleRun {
    const char* binary;
    std::string connected;  // on standard output
    std::string ended;      // on standard output
};
const ExampleRun kExampleRuns[] = {
    {PELORIX_ROOM_EXAMPLE_BINARY, "connection state connecting -> connected", "-> disconnected("},
    {PELORIX_PROVIDER_EXAMPLE_BINARY, "session connected", "session disconnected"},
};

// "room: subscribed to video track "..." of <who>", as a demo prints it.
std::function<bool(const std::string&)> subscribedToVideoOf(const std::string& who) {
    return [who](const std::string& line) {
        return line.find("subscribed to video track") != std::string::npos &&
               line.size() > who.size() + 4 && line.compare(line.size() - who.size() - 4, std::string::npos, " of " + who) == 0;
    };
}

// The server killed mid-call, while an example waits for a remote video that will not come: once
// its room gives the session up, the example says that the session was lost and ends with 1, not
// after its 30 s wait for a video. A demo in the room shows the example's camera, so the example
// has published it and waits for video when the server goes.
TEST(Examples, ASessionLostMidCallEndsThemAtOnceWithExitOne) {
    for (const auto& run : kExampleRuns) {
        SCOPED_TRACE(run.binary);
        DevServerProcess server({"lena", "nora"});
        auto nora = demo({"--url", server.url, "--token", server.tokens["nora"], "--stay", "--no-media"});
        ASSERT_TRUE(saysItStays(*nora)) << nora->transcript();
        ChildProcess example({run.binary, server.url, server.tokens["lena"]});
        ASSERT_TRUE(example.waitForLine([&](const auto& l) { return l.find(run.connected) != std::string::npos; }, kStart))
            << example.transcript();
        ASSERT_TRUE(nora->waitForLine(subscribedToVideoOf("lena"), kMedia)) << nora->transcript();

        server.process->signal(SIGKILL);
        ASSERT_TRUE(example.waitForLine([&](const auto& l) { return l.find(run.ended) != std::string::npos; }, kMedia))
            << example.transcript();
        EXPECT_EQ(example.waitForExit(kFailedConnect), 1) << example.transcript();
        EXPECT_TRUE(contains(example.errorLines(), "failed: the session was lost")) << example.transcript();
        EXPECT_FALSE(contains(example.outputLines(), "no remote video")) << example.transcript();
        EXPECT_FALSE(contains(example.outputLines(), "left the session")) << example.transcript();
        EXPECT_EQ(nora->waitForExit(kMedia), 1) << nora->transcript();
    }
}

// Stopped with SIGTERM or SIGINT, the server tells every participant that it is going: a staying
// demo and an example end at once with the server's reason, without trying to reconnect and with no
// error line but those of signalling work that crossed the leave, and the server ends with 0. One
// example at a time: two examples in a room would show each other's video and leave before the
// server goes. Participants too busy to act on the leave before the server's 2 s wait for them
// has passed (stopped across it, as a loaded machine holds them up) find the server gone when they
// answer its close; they end the same way.
TEST(DevServerProcess, AStopBySignalTellsEveryParticipantWhichEndsAtOnce) {
    const struct {
        int signal;
        ExampleRun example;
        std::string lost;  // on the example's standard error
        bool busy;         // the participants are stopped until the server has ended
    } cases[] = {
        {SIGTERM, kExampleRuns[0], "failed: the session was lost (disconnected(serverShutdown))", false},
        {SIGINT, kExampleRuns[1], "failed: the session was lost", false},
        {SIGINT, kExampleRuns[0], "failed: the session was lost (disconnected(serverShutdown))", false},
        {SIGTERM, kExampleRuns[1], "failed: the session was lost", false},
        {SIGTERM, kExampleRuns[0], "failed: the session was lost (disconnected(serverShutdown))", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signal == SIGTERM ? "SIGTERM, " : "SIGINT, ") + c.example.binary +
                     (c.busy ? ", busy participants" : ""));
        DevServerProcess server({"olga", "paul"});
        auto olga = demo({"--url", server.url, "--token", server.tokens["olga"], "--stay", "--no-media"});
        ASSERT_TRUE(saysItStays(*olga)) << olga->transcript();
        ChildProcess paul({c.example.binary, server.url, server.tokens["paul"]});
        ASSERT_TRUE(olga->waitForLine(subscribedToVideoOf("paul"), kMedia)) << olga->transcript() << paul.transcript();

        if (c.busy) {
            olga->signal(SIGSTOP);
            paul.signal(SIGSTOP);
        }
        server.process->signal(c.signal);
        if (c.busy) {
            // The server has given up waiting for them and gone.
            EXPECT_EQ(server.process->waitForExit(kLeave), 0) << server.process->transcript();
            olga->signal(SIGCONT);
            paul.signal(SIGCONT);
        }
        EXPECT_EQ(server.process->waitForExit(kLeave), 0) << server.process->transcript();
        EXPECT_EQ(olga->waitForExit(kLeave), 1) << olga->transcript();
        EXPECT_EQ(paul.waitForExit(kLeave), 1) << paul.transcript();
        EXPECT_TRUE(contains(olga->outputLines(), "room: connection state connected -> disconnected(serverShutdown)"))
            << olga->transcript();
        EXPECT_TRUE(contains(olga->outputLines(), "room: the server ended the session")) << olga->transcript();
        EXPECT_TRUE(contains(paul.outputLines(), c.example.ended)) << paul.transcript();
        EXPECT_TRUE(contains(paul.errorLines(), c.lost)) << paul.transcript();
        for (const ChildProcess* process : {olga.get(), &paul}) {
            EXPECT_FALSE(contains(process->outputLines(), "reconnecting")) << process->transcript();
            // Only signalling work that crossed the server's leave may fail, as it may cross a
            // participant's own.
            for (const auto& line : process->outputLines()) {
                EXPECT_FALSE(isLoggerLine(line, "error|critical") && !isCleanCallLine(line)) << line;
            }
        }
    }
}

// A server stopped (SIGSTOP, as a debugger or a starved machine stops it) across the time-outs of
// a demo that vanished just before runs on when continued, and a demo joining afterwards receives
// the media of the one that stayed. The vanished demo's sockets closed while the server ran; libwebrtc
// gives a closed ICE-TCP connection 5 s to come back and drops a connection silent for 30 s. Stopped
// across both, the server meets them in one go when it runs again: libwebrtc dropped such a
// connection, then ran its 5-s wait, tore the connection down a second time and aborted the process
// ("Check failed: port_ ... Calling Destroy() twice?" in connection.cc).
TEST(DevServerProcess, RunsOnAfterAFreezeAcrossTheTimeOutsOfAVanishedDemo) {
    // Within libwebrtc's 5-s wait for a closed connection; the server reads the closes at once.
    constexpr auto kRunAfterTheVanishing = std::chrono::seconds(1);
    // Past its 30 s for a silent connection, with room for the last answered check of the
    // connection (up to 2.5 s before the demo vanished) and for a loaded machine.
    constexpr auto kFreeze = std::chrono::seconds(40);
    // The departure time-out outlasts the test: the vanished demo's connections stay open until
    // libwebrtc itself drops them, not closed with its session.
    DevServerProcess server({"quinn", "rosa", "sven"}, {"--departure-timeout", "600"});
    auto quinn = demo({"--url", server.url, "--token", server.tokens["quinn"], "--stay"});
    auto rosa = demo({"--url", server.url, "--token", server.tokens["rosa"], "--stay"});
    ASSERT_TRUE(rosa->waitForLine(receivingMediaFrom("quinn"), kMedia)) << rosa->transcript();
    ASSERT_TRUE(quinn->waitForLine(receivingMediaFrom("rosa"), kMedia)) << quinn->transcript();

    rosa->signal(SIGKILL);
    ASSERT_TRUE(rosa->waitForExit(kLeave)) << rosa->transcript();
    std::this_thread::sleep_for(kRunAfterTheVanishing);
    server.process->signal(SIGSTOP);
    std::this_thread::sleep_for(kFreeze);
    server.process->signal(SIGCONT);

    auto sven = demo({"--url", server.url, "--token", server.tokens["sven"], "--stay"});
    EXPECT_TRUE(sven->waitForLine(receivingMediaFrom("quinn"), kMedia))
        << sven->transcript() << quinn->transcript() << server.process->transcript();
    EXPECT_FALSE(server.process->waitForExit(0.0)) << server.process->transcript();
    sven->signal(SIGTERM);
    quinn->signal(SIGTERM);
    EXPECT_EQ(sven->waitForExit(kLeave), 0) << sven->transcript();
    EXPECT_EQ(quinn->waitForExit(kLeave), 0) << quinn->transcript();
}

// A participant whose process is stopped (as one whose network is gone) says nothing more and closes
// nothing: the server gives its connection up once the ping time-out it announced (20 s) has passed
// in silence, and then waits the departure time-out for a resume; the other participant sees it
// leave within those two and 2 s of the stop.
TEST(DevServerProcess, AStoppedParticipantIsSeenGoneAfterThePingAndDepartureTimeOuts) {
    constexpr double kPingTimeout = 20.0;  // the server's, as its join response announces
    constexpr double kDepartureTimeout = 1.0;
    DevServerProcess server({"tina", "ugo"}, {"--departure-timeout", "1"});
    auto tina = demo({"--url", server.url, "--token", server.tokens["tina"], "--stay"});
    ASSERT_TRUE(saysItStays(*tina)) << tina->transcript();
    auto ugo = demo({"--url", server.url, "--token", server.tokens["ugo"], "--stay", "--no-media"});
    ASSERT_TRUE(ugo->waitForLine(receivingMediaFrom("tina"), kMedia)) << ugo->transcript();

    tina->signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    auto left = ugo->waitForLine([](const std::string& l) { return l.find("room: tina left") != std::string::npos; },
                                 kPingTimeout + kDepartureTimeout + kMedia);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    tina->signal(SIGCONT);
    ASSERT_TRUE(left) << ugo->transcript() << server.process->transcript();
    // 2 s more than the time-outs, and 3 s for a loaded machine.
    EXPECT_LT(after, kPingTimeout + kDepartureTimeout + 2.0 + 3.0) << ugo->transcript();
    EXPECT_FALSE(server.process->waitForExit(0.0)) << server.process->transcript();
    tina->signal(SIGTERM);
    ugo->signal(SIGTERM);
    EXPECT_TRUE(tina->waitForExit(kLeave)) << tina->transcript();
    EXPECT_EQ(ugo->waitForExit(kLeave), 0) << ugo->transcript();
}

// The audio rates (kbit/s) of the first `count` reports of the demo on `who` from output line `from`
// on, once there are that many, or those that came within `seconds`. (Several reports may have come
// by the time the output is read again: the later ones are not counted.)
std::vector<double> audioRatesFrom(ChildProcess& process, const std::string& who, size_t from, size_t count,
                                   double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        const auto lines = process.outputLines();
        std::vector<double> rates;
        for (size_t i = from; i < lines.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines[i], m, receptionReport()) && m[1] == who) rates.push_back(std::stod(m[3]));
        }
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (rates.size() >= count) {
            rates.resize(count);
            return rates;
        }
        if (left <= 0) return rates;
        process.waitForLine([](const std::string&) { return true; }, std::min(left, 1.0), lines.size());
    }
}

// A server stopped for seconds (a debugger, a starved machine) goes on in real time when continued.
// Its audio device had fallen behind by the whole stop and then made up every missed 10 ms frame back
// to back: it forwarded the seconds of sound it had missed in one burst, at several times the
// sound's rate, and its receivers played that old sound (silence) out for seconds before the live
// one. Now it forwards sound at the sound's own rate from the moment it runs again.
TEST(DevServerProcess, ForwardsSoundAtItsOwnRateAfterAFreeze) {
    constexpr auto kFreeze = std::chrono::seconds(10);
    constexpr size_t kReports = 5;  // each demo reports on each peer about once a second
    DevServerProcess server({"tess", "uma"});
    auto tess = demo({"--url", server.url, "--token", server.tokens["tess"], "--stay"});
    auto uma = demo({"--url", server.url, "--token", server.tokens["uma"], "--stay"});
    const struct {
        ChildProcess* demo;
        std::string peer;
    } views[] = {{tess.get(), "uma"}, {uma.get(), "tess"}};
    std::map<ChildProcess*, size_t> before;
    for (const auto& v : views) {
        ASSERT_TRUE(v.demo->waitForLine(receivingMediaFrom(v.peer), kMedia)) << v.demo->transcript();
        before[v.demo] = v.demo->outputLines().size();
    }
    std::map<ChildProcess*, double> steady;  // the sound's own rate, from reports before the stop
    for (const auto& v : views) {
        auto rates = audioRatesFrom(*v.demo, v.peer, before[v.demo], kReports, kMedia);
        ASSERT_EQ(rates.size(), kReports) << v.demo->transcript();
        std::sort(rates.begin(), rates.end());
        steady[v.demo] = rates[kReports / 2];
        ASSERT_GT(steady[v.demo], 0) << v.demo->transcript();
    }

    std::map<ChildProcess*, size_t> resumed;
    for (const auto& v : views) resumed[v.demo] = v.demo->outputLines().size();
    server.process->signal(SIGSTOP);
    std::this_thread::sleep_for(kFreeze);
    server.process->signal(SIGCONT);

    for (const auto& v : views) {
        // Reports from the stop on: the first ones may say nothing came.
        const auto rates = audioRatesFrom(*v.demo, v.peer, resumed[v.demo], kFreeze.count() + kReports, kMedia);
        ASSERT_EQ(rates.size(), size_t(kFreeze.count()) + kReports) << v.demo->transcript();
        EXPECT_GT(rates.back(), 0) << v.demo->transcript();
        for (double rate : rates) {
            EXPECT_LE(rate, 2 * steady[v.demo]) << "steady at " << steady[v.demo] << " kbit/s\n" << v.demo->transcript();
        }
    }
    EXPECT_FALSE(server.process->waitForExit(0.0)) << server.process->transcript();
    tess->signal(SIGTERM);
    uma->signal(SIGTERM);
    EXPECT_EQ(tess->waitForExit(kLeave), 0) << tess->transcript();
    EXPECT_EQ(uma->waitForExit(kLeave), 0) << uma->transcript();
}

// A plain web server at the URL answers the upgrade and the validate request with its 13-line 404
// page: the demo's state line and its failure line, and the room example's failure line, give its
// status and the page's first line, each on one line.
TEST(Examples, APlainWebServerAtTheUrlIsNamedOnOneLine) {
    testing::PlainHttpServer web;
    const std::string named = "HTTP 404 Not Found: <!DOCTYPE HTML>";
    auto pelorixDemo = demo({"--url", web.url(), "--token", "a-token"});
    ASSERT_EQ(exitAfterAFailedConnect(*pelorixDemo), 1) << pelorixDemo->transcript();
    ChildProcess example({PELORIX_ROOM_EXAMPLE_BINARY, web.url(), "a-token"});
    ASSERT_EQ(exitAfterAFailedConnect(example), 1) << example.transcript();

    const auto isStateLine = [&](const std::string& l) {
        return l.find("connecting -> disconnected(networkError)") != std::string::npos;
    };
    const auto demoOut = pelorixDemo->outputLines();
    const auto state = std::find_if(demoOut.begin(), demoOut.end(), isStateLine);
    ASSERT_NE(state, demoOut.end()) << pelorixDemo->transcript();
    EXPECT_NE(state->find(named), std::string::npos) << *state;
    const auto failed = std::find_if(demoOut.begin(), demoOut.end(),
                                     [](const auto& l) { return l.find("demo: failed: ") != std::string::npos; });
    ASSERT_NE(failed, demoOut.end()) << pelorixDemo->transcript();
    EXPECT_NE(failed->find(named), std::string::npos) << *failed;
    ASSERT_EQ(example.errorLines().size(), 1u) << example.transcript();
    EXPECT_EQ(example.errorLines()[0].rfind("failed: ", 0), 0u) << example.transcript();
    EXPECT_NE(example.errorLines()[0].find(named), std::string::npos) << example.transcript();
    // No line of the page reaches either program's output.
    for (const ChildProcess* process : {pelorixDemo.get(), &example}) {
        for (const auto& lines : {process->outputLines(), process->errorLines()}) {
            for (const auto& line : lines) {
                EXPECT_EQ(line.find("<html"), std::string::npos) << line;
                EXPECT_EQ(line.find("Error code"), std::string::npos) << line;
                EXPECT_EQ(line.find("</"), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
}  // namespace pelorix::demo
