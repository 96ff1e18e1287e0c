#pragma once
// Extra certificate authorities that the signalling transports trust besides the system's trust
// store. Verification itself is never switched off: a server must still present a chain that ends
// in a trusted authority and a certificate for the host name it was reached by. Tests add the
// authority of their own test certificates here.
//
// Any thread may call these; connections made afterwards see the change.

#include <string>
#include <vector>

namespace pelorix::sdk {

class TrustStore {
public:
    // Adds one or more PEM certificates as trusted authorities. Throws std::invalid_argument when
    // the text holds no certificate or one that does not parse.
    static void addCertificateAuthority(const std::string& pem);
    // Forgets every authority added above; the system's trust store stays.
    static void removeAddedCertificateAuthorities();
    static std::vector<std::string> addedCertificateAuthorities();
};

}  // namespace pelorix::sdk
