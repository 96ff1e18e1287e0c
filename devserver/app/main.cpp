// devserver: the development media server on loopback.
//
//   devserver [--port N] [--host 127.0.0.1] [--tls] [--issue IDENTITY ROOM]
//
// The token secret comes from the environment variable PELORIX_DEVSERVER_SECRET. With --tls the
// server makes a throw-away test authority and certificate and writes the authority's PEM to
// standard output, for clients to trust. --issue prints a token for IDENTITY in ROOM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "devserver/DevServer.h"
#include "devserver/TestCertificate.h"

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
    std::string issueIdentity, issueRoom;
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
        } else if (arg == "--issue" && i + 2 < argc) {
            issueIdentity = argv[++i];
            issueRoom = argv[++i];
        } else {
            std::cerr << "usage: devserver [--port N] [--host ADDR] [--tls] [--issue IDENTITY ROOM]\n";
            return 2;
        }
    }
    try {
        DevServer server(settings);
        server.start();
        std::cout << "devserver listening on " << server.url() << std::endl;
        if (!issueIdentity.empty()) std::cout << server.tokens().issue(issueIdentity, issueIdentity, issueRoom) << std::endl;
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
