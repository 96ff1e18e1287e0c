// devserver: the development media server on loopback, as a process. `devserver --help` prints
// how to start it, issue tokens and use TLS.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "Pelorix/Extensions/WebRTCLogBridge.h"
#include "devserver/CommandLine.h"
#include "devserver/DevServer.h"
#include "devserver/TestCertificate.h"
#include "platform/logging/Logging.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

constexpr const char* kUsage =
    "usage: devserver [--port N] [--host ADDR] [--tls] [--publisher-primary]\n"
    "                 [--departure-timeout SECONDS] [--token-ttl SECONDS] [--issue IDENTITY ROOM]...\n"
    "\n"
    "The development media server of the Pelorix call module: signalling over a WebSocket, media\n"
    "between the participants of each room. Clients are given the URL it prints, ws://ADDR:N, and\n"
    "add the path /rtc where the WebSocket is served. Set the token secret first:\n"
    "\n"
    "  PELORIX_DEVSERVER_SECRET=$(openssl rand -hex 32) devserver --port 7880 --issue alice demo --issue bob demo\n"
    "\n"
    "  --port N              the port to listen on, 0 to 65535 (default 0: any free port; the URL is\n"
    "                        printed)\n"
    "  --host ADDR           the IP address to listen on (default 127.0.0.1)\n"
    "  --tls                 serve wss:// and https:// with a throw-away test authority made at\n"
    "                        start, for 127.0.0.1, ::1 and localhost; the authority's certificate is\n"
    "                        printed first (BEGIN to END CERTIFICATE): save it to a file and let\n"
    "                        clients trust it, e.g. SSL_CERT_FILE=ca.pem pelorix-demo --url wss://...\n"
    "  --publisher-primary   the publisher connection is the primary one in every room (default:\n"
    "                        the subscriber's)\n"
    "  --departure-timeout S how long a participant whose connection ended without a leave may\n"
    "                        resume before the others are told it left, 0 to 86400 (default 20);\n"
    "                        a connection from which nothing has come for 20 s (the ping time-out\n"
    "                        clients are given) counts as ended\n"
    "  --token-ttl S         how long the tokens of --issue are valid, whole seconds from 1 to\n"
    "                        31536000, a year (default 3600)\n"
    "  --issue IDENTITY ROOM print an access token for IDENTITY in ROOM (repeatable), one per line\n"
    "                        after the URL; tokens are HMAC-SHA256-signed with the secret, so a\n"
    "                        server started again with the same secret accepts them until they expire\n"
    "  -h, --help            this text\n"
    "\n"
    "It runs until SIGINT or SIGTERM; then it tells every participant that it is shutting down\n"
    "(no reconnect) before it ends.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace pelorix::devserver;
    DevServerSettings settings;
    settings.keepHistory = false;  // runs on: only live sessions are kept
    bool tls = false;
    int64_t tokenTtl = 3600;
    std::vector<std::pair<std::string, std::string>> issue;  // identity, room
    // Whether the argument at `at` is a value: there is one, and it is not an option itself
    // ("--issue alice --port 0" lacks its room). An option without its value is named and the
    // server ends with exit status 2.
    auto isValue = [&](int at) { return at < argc && !isOptionName(argv[at]); };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takesOne = arg == "--port" || arg == "--host" || arg == "--departure-timeout" || arg == "--token-ttl";
        if (takesOne && !isValue(i + 1)) {
            std::cerr << "devserver: " << arg << " needs a value\n";
            return 2;
        }
        if (arg == "--issue" && !(isValue(i + 1) && isValue(i + 2))) {
            std::cerr << "devserver: --issue needs an identity and a room\n";
            return 2;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port") {
            double port = 0;
            if (!parseDecimal(argv[++i], false, 0, 65535, port)) {
                std::cerr << "devserver: --port takes a number from 0 to 65535, not \"" << argv[i] << "\"\n";
                return 2;
            }
            settings.port = static_cast<uint16_t>(port);
        } else if (arg == "--host") {
            boost::system::error_code ec;
            boost::asio::ip::make_address(argv[++i], ec);
            if (ec) {
                std::cerr << "devserver: --host takes an IP address, not \"" << argv[i] << "\"\n";
                return 2;
            }
            settings.host = argv[i];
        } else if (arg == "--tls") {
            tls = true;
        } else if (arg == "--departure-timeout") {
            if (!parseDecimal(argv[++i], true, 0, DevServerSettings::maxDepartureTimeout, settings.departureTimeout)) {
                std::cerr << "devserver: --departure-timeout takes seconds from 0 to 86400, not \"" << argv[i]
                          << "\"\n";
                return 2;
            }
        } else if (arg == "--token-ttl") {
            double ttl = 0;
            if (!parseDecimal(argv[++i], false, 1, static_cast<double>(TokenIssuer::maxTtlSeconds), ttl)) {
                std::cerr << "devserver: --token-ttl takes whole seconds from 1 to 31536000, not \"" << argv[i]
                          << "\"\n";
                return 2;
            }
            tokenTtl = static_cast<int64_t>(ttl);
        } else if (arg == "--publisher-primary") {
            settings.roomDefaults.subscriberPrimary = false;
        } else if (arg == "--issue") {
            // The server refuses a token without an identity or a room.
            if (!*argv[i + 1] || !*argv[i + 2]) {
                std::cerr << "devserver: --issue takes a non-empty identity and room, not \"" << argv[i + 1] << "\" \""
                          << argv[i + 2] << "\"\n";
                return 2;
            }
            issue.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::cerr << "devserver: unknown option \"" << arg << "\" (devserver --help lists the options)\n";
            return 2;
        }
    }
    const char* secret = std::getenv("PELORIX_DEVSERVER_SECRET");
    if (!secret || !*secret) {
        std::cerr << "devserver: set PELORIX_DEVSERVER_SECRET to the token secret (devserver --help)\n";
        return 2;
    }
    settings.tokenSecret = secret;
    if (tls) {
        auto cert = TestCertificate::make();
        settings.tls = TlsIdentity{cert.certificateChainPem, cert.privateKeyPem};
        std::cout << cert.authorityPem << std::flush;
    }
    // libwebrtc's lines go through the package logger and never straight to the terminal; in place
    // before the first session makes the peer-connection factory. A server forwarding media sees
    // many of libwebrtc's warnings about what it forwards, so only its errors are written. The log
    // goes to standard error: standard output carries only what a user reads off it (the URL, the
    // tokens, the authority's certificate).
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
        return std::make_shared<platform::logging::StreamLogHandler>(
            label, label == "PelorixSDK" ? platform::logging::Level::error : platform::logging::Level::info, std::cerr);
    });
    pelorix::sdk::WebRTCLogBridge::start();
    try {
        DevServer server(settings);
        server.start();
        std::cout << "devserver listening on " << server.url() << std::endl;
        for (const auto& [identity, room] : issue)
            std::cout << server.tokens().issue(identity, identity, room, static_cast<double>(tokenTtl)) << std::endl;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Every participant is told that the server is going, so that none tries to reconnect.
        server.shutDown();
    } catch (const std::exception& e) {
        std::cerr << "devserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
