#pragma once
// A throw-away certificate authority and a server certificate signed by it, made in memory with
// OpenSSL, for serving wss/https on loopback in tests and local runs. The server certificate names
// 127.0.0.1, ::1 and "localhost" (or the names given). Never for anything but loopback testing.

#include <string>
#include <vector>

namespace pelorix::devserver {

struct TestCertificate {
    std::string authorityPem;         // the CA certificate: what clients add to their trust store
    std::string certificateChainPem;  // the server certificate followed by the CA certificate
    std::string privateKeyPem;        // the server certificate's key

    // Throws std::runtime_error when OpenSSL fails.
    static TestCertificate make(const std::vector<std::string>& dnsNames = {"localhost"},
                                const std::vector<std::string>& ipAddresses = {"127.0.0.1", "::1"});
};

}  // namespace pelorix::devserver
