// devserver: the development media server on loopback.
//
//   devserver [--port N] [--host 127.0.0.1] [--tls] [--publisher-primary] [--issue IDENTITY ROOM]...
//
// The token secret comes from the environment variable PELORIX_DEVSERVER_SECRET. With --tls the
// server makes a throw-away test authority and certificate and writes the authority's PEM to
// standard output, for clients to trust. --publisher-primary makes the publisher connection the
// primary one in every room (by default the subscriber's is). Each --issue prints a token for
// IDENTITY in ROOM.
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
}  // namespace

int main(int argc, char** argv) {
    using namespace pelorix::devserver;
    const char* secret = std::getenv("PELORIX_DEVSERVER_SECRET");
    if (!secret || !*secret) {
        std::cerr << "devserver: set PELORIX_DEVSERVER_SECRET to the token secret\n";
        return 2;
    }
    DevServerSettings settings;
    settings.tokenSecret = secret;
    std::vector<std::pair<std::string, std::string>> issue;  // identity, room
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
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
            auto cert = TestCertificate::make();
            settings.tls = TlsIdentity{cert.certificateChainPem, cert.privateKeyPem};
            std::cout << cert.authorityPem << std::flush;
        } else if (arg == "--publisher-primary") {
            settings.roomDefaults.subscriberPrimary = false;
        } else if (arg == "--issue" && i + 2 < argc) {
            issue.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::cerr << "usage: devserver [--port N] [--host ADDR] [--tls] [--publisher-primary] "
                         "[--issue IDENTITY ROOM]...\n";
            return 2;
        }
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
        for (const auto& [identity, room] : issue) std::cout << server.tokens().issue(identity, identity, room) << std::endl;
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
