// devserver: the development media server on loopback, as a process. `devserver --help` prints
// how to start it, issue tokens and use TLS.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Pelorix/Extensions/WebRTCLogBridge.h"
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
    "The development media server of the Pelorix call module: signalling over a WebSocket at\n"
    "ws://ADDR:N/rtc, media between the participants of each room. Set the token secret first:\n"
    "\n"
    "  PELORIX_DEVSERVER_SECRET=$(openssl rand -hex 32) devserver --port 7880 --issue alice demo --issue bob demo\n"
    "\n"
    "  --port N              the port to listen on (default 0: any free port; the URL is printed)\n"
    "  --host ADDR           the address to listen on (default 127.0.0.1)\n"
    "  --tls                 serve wss:// and https:// with a throw-away test authority made at\n"
    "                        start, for 127.0.0.1, ::1 and localhost; the authority's certificate is\n"
    "                        printed first (BEGIN to END CERTIFICATE): save it to a file and let\n"
    "                        clients trust it, e.g. SSL_CERT_FILE=ca.pem pelorix-demo --url wss://...\n"
    "  --publisher-primary   the publisher connection is the primary one in every room (default:\n"
    "                        the subscriber's)\n"
    "  --departure-timeout S how long a participant whose connection ended without a leave may\n"
    "                        resume before the others are told it left (default 20)\n"
    "  --token-ttl S         how long the tokens of --issue are valid (default 3600)\n"
    "  --issue IDENTITY ROOM print an access token for IDENTITY in ROOM (repeatable), one per line\n"
    "                        after the URL; tokens are HMAC-SHA256-signed with the secret, so a\n"
    "                        server started again with the same secret accepts them until they expire\n"
    "  -h, --help            this text\n"
    "\n"
    "It runs until SIGINT or SIGTERM.\n";

// A number of seconds from the command line: finite and not negative.
bool parseSeconds(const char* text, double& out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (!end || end == text || *end || !std::isfinite(value) || value < 0) return false;
    out = value;
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace pelorix::devserver;
    DevServerSettings settings;
    bool tls = false;
    double tokenTtl = 3600.0;
    std::vector<std::pair<std::string, std::string>> issue;  // identity, room
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) {
                std::cerr << "devserver: bad port\n";
                return 2;
            }
            settings.port = static_cast<uint16_t>(port);
        } else if (arg == "--host" && i + 1 < argc) {
            settings.host = argv[++i];
        } else if (arg == "--tls") {
            tls = true;
        } else if ((arg == "--departure-timeout" || arg == "--token-ttl") && i + 1 < argc) {
            double seconds = 0;
            if (!parseSeconds(argv[++i], seconds)) {
                std::cerr << "devserver: " << arg << " needs a number of seconds, not \"" << argv[i] << "\"\n";
                return 2;
            }
            (arg == "--token-ttl" ? tokenTtl : settings.departureTimeout) = seconds;
        } else if (arg == "--publisher-primary") {
            settings.roomDefaults.subscriberPrimary = false;
        } else if (arg == "--issue" && i + 2 < argc) {
            issue.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::cerr << "devserver: unknown or incomplete option \"" << arg << "\"\n" << kUsage;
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
    // many of libwebrtc's warnings about what it forwards, so only its errors are written.
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
        return platform::logging::StreamLogHandler::standardOutput(
            label, label == "PelorixSDK" ? platform::logging::Level::error : platform::logging::Level::info);
    });
    pelorix::sdk::WebRTCLogBridge::start();
    try {
        DevServer server(settings);
        server.start();
        std::cout << "devserver listening on " << server.url() << std::endl;
        for (const auto& [identity, room] : issue)
            std::cout << server.tokens().issue(identity, identity, room, tokenTtl) << std::endl;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "devserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
