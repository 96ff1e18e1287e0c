// pelorix-demo: the room client's main job.
//
//   pelorix-demo                       a scripted call on the bundled media server (loopback)
//   pelorix-demo --url URL --token T   one room on any server: connect, send a packet, stay, leave
//
// Options: --verbose (the package's debug log on standard output), --stay SECONDS (remote mode:
// how long to stay connected, default 5), --send TEXT (remote mode: the packet to send).
//
// The scripted call starts the development media server in-process on 127.0.0.1 with a fresh
// token secret, and two rooms ("alice" and "bob") that connect, send each other data packets
// (reliable and lossy), ride out a dropped signalling socket by reconnecting, and disconnect. It
// prints every connection-state change and each room's connect stopwatch, and exits non-zero when a
// step does not happen within its time limit.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Pelorix.h"
#include "Pelorix/Types/Errors.h"
#include "demo/DemoObserver.h"
#include "devserver/DevServer.h"
#include "platform/logging/Logging.h"

namespace pelorix::demo {
namespace {

constexpr double kStepLimit = 20.0;  // seconds any one step of the script may take

struct Arguments {
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool verbose = false;
    double stay = 5.0;
    std::string send = "hello from pelorix-demo";
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "pelorix-demo: " << problem << "\n"
              << "usage: pelorix-demo [--verbose] [--url URL --token TOKEN [--stay SECONDS] [--send TEXT]]\n";
    std::exit(2);
}

Arguments parseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--url") {
            args.url = value();
        } else if (arg == "--token") {
            args.token = value();
        } else if (arg == "--send") {
            args.send = value();
        } else if (arg == "--stay") {
            std::string text = value();
            char* end = nullptr;
            args.stay = std::strtod(text.c_str(), &end);
            if (!end || *end || !(args.stay >= 0 && args.stay <= 86400)) usage("--stay takes seconds from 0 to 86400");
        } else if (arg == "--verbose") {
            args.verbose = true;
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (args.url.has_value() != args.token.has_value()) usage("--url and --token go together");
    return args;
}

void setUpLogging(bool verbose) {
    if (verbose) {
        sdk::Pelorix::setLoggerStandardOutput();
    } else {
        platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
            return platform::logging::StreamLogHandler::standardOutput(label, platform::logging::Level::warning);
        });
    }
}

// The room's connect options: the default configuration without its public STUN servers, so the
// rooms use only what the server's join response names.
sdk::ConnectOptions connectOptions() {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    return sdk::ConnectOptions(true, configuration);
}

std::string randomSecret() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(32, '\0');
    if (!random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read /dev/urandom");
    }
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(hex[c >> 4]);
        text.push_back(hex[c & 15]);
    }
    return text;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// One participant of the script: its room and its observer.
struct Member {
    std::string name;
    std::shared_ptr<DemoObserver> observer;
    std::shared_ptr<sdk::Room> room;

    explicit Member(std::string n)
        : name(std::move(n)), observer(std::make_shared<DemoObserver>(name)), room(sdk::Room::make(observer, connectOptions())) {}

    void connect(const std::string& url, const std::string& token) {
        say(name, "connecting to " + url);
        room->connect(url, token).wait(kStepLimit);
        say(name, "connected to " + room->description());
        say(name, "connect stopwatch: " + room->connectStopwatch().description());
    }

    void send(const std::string& text, sdk::Reliability reliability) {
        UserPacket packet;
        packet.set_payload(text);
        say(name, std::string("sending ") + (reliability == sdk::Reliability::reliable ? "reliable" : "lossy") +
                      " data \"" + text + "\"");
        room->engine()->send(packet, reliability).wait(kStepLimit);
    }

    void disconnect() {
        size_t seen = observer->states().size();
        say(name, "disconnecting");
        room->disconnect().wait(kStepLimit);
        require(observer->waitForStateAfter(seen, "disconnected(user)", kStepLimit),
                name + " did not end disconnected with reason user");
    }

    // The way out after a failed step: disconnect() resolves once the room is cleaned up (at once
    // when it already is), so the peer connections are closed before the process exits.
    ~Member() {
        try {
            room->disconnect().wait(kStepLimit);
        } catch (const std::exception& e) {
            say(name, std::string("disconnect failed: ") + e.what());
        }
    }
};

void exchange(Member& from, Member& to, const std::string& text, sdk::Reliability reliability) {
    from.send(text, reliability);
    require(to.observer->waitForData(text, kStepLimit), to.name + " did not receive \"" + text + "\"");
}

int runScriptedCall() {
    devserver::DevServerSettings settings;
    settings.host = "127.0.0.1";
    settings.tokenSecret = randomSecret();
    devserver::DevServer server(settings);
    server.start();
    say("devserver", "listening on " + server.url());

    Member alice("alice");
    Member bob("bob");
    alice.connect(server.url(), server.tokens().issue("alice", "Alice", "demo"));
    bob.connect(server.url(), server.tokens().issue("bob", "Bob", "demo"));

    exchange(alice, bob, "hello bob, from alice", sdk::Reliability::reliable);
    exchange(bob, alice, "hello alice, from bob", sdk::Reliability::reliable);
    // Lossy packets are not retransmitted: one may go missing, so its arrival is only reported.
    alice.send("a lossy hello from alice", sdk::Reliability::lossy);
    if (!bob.observer->waitForData("a lossy hello from alice", 2.0)) say("bob", "the lossy packet did not arrive");

    // The server drops alice's signalling socket; her room reconnects on its own.
    std::shared_ptr<devserver::SignalSession> session;
    for (const auto& s : server.sessions()) {
        if (s->info().identity == "alice" && !s->hasEnded()) session = s;
    }
    require(session != nullptr, "no signalling session of alice on the server");
    size_t seen = alice.observer->states().size();
    say("devserver", "dropping alice's signalling socket");
    session->drop();
    require(alice.observer->waitForStateAfter(seen, "reconnecting", kStepLimit), "alice did not start reconnecting");
    require(alice.observer->waitForStateAfter(seen, "connected", kStepLimit), "alice did not reconnect");
    exchange(alice, bob, "alice is back", sdk::Reliability::reliable);
    exchange(bob, alice, "welcome back, alice", sdk::Reliability::reliable);

    alice.disconnect();
    bob.disconnect();
    say("demo", "done");
    return 0;
}

int runRemote(const Arguments& args) {
    Member member("room");
    member.connect(*args.url, *args.token);
    try {
        member.send(args.send, sdk::Reliability::reliable);
    } catch (const std::exception& e) {
        say("room", std::string("sending failed: ") + e.what());
    }
    char stay[32];
    std::snprintf(stay, sizeof stay, "%g", args.stay);
    say("room", std::string("staying connected for ") + stay + " s");
    member.observer->waitFor(args.stay, [](const auto& states, const auto&) {
        return !states.empty() && states.back().rfind("disconnected", 0) == 0;
    });
    if (member.room->connectionState().isDisconnected()) {
        say("room", "the server ended the session");
        return 1;
    }
    member.disconnect();
    return 0;
}

}  // namespace
}  // namespace pelorix::demo

int main(int argc, char** argv) {
    using namespace pelorix::demo;
    Arguments args = parseArguments(argc, argv);
    setUpLogging(args.verbose);
    try {
        return args.url ? runRemote(args) : runScriptedCall();
    } catch (const std::exception& e) {
        say("demo", std::string("failed: ") + e.what());
        return 1;
    }
}
