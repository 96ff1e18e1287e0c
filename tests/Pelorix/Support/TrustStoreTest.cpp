/*
 * Checks that a store shared through static calls takes PEM text only if all its certificates
 * parse. The fixture makes an authority for each test and empties the store afterwards.
 */
#include "Pelorix/Support/TrustStore.h"

#include <gtest/gtest.h>

#include <string>

#include "devserver/TestCertificate.h"

using pelorix::sdk::TrustStore;

namespace {

struct TrustStoreTest : ::testing::Test {
    void TearDown() override { TrustStore::removeAddedCertificateAuthorities(); }
    const std::string authority = pelorix::devserver::TestCertificate::make().authorityPem;
};

}  // namespace

TEST_F(TrustStoreTest, AddsAuthoritiesWhoseEveryCertificateParses) {
    TrustStore::addCertificateAuthority(authority);
    TrustStore::addCertificateAuthority(authority + "\n" + authority + "\ntrailing text after the last certificate\n");
    // Three certificates went in through two calls: the store holds one entry per call and does
    // not merge repeats.
    EXPECT_EQ(TrustStore::addedCertificateAuthorities().size(), 2u);
}

TEST_F(TrustStoreTest, RefusesTextWithABrokenOrNoCertificate) {
    // Corrupt the body of the second certificate of a chain: the first parses, the second does not.
    std::string broken = authority;
    // Overwrites eight characters inside the first body line with '!', which base64 does not use;
    // length and markers stay intact.
    broken.replace(broken.find("\n") + 10, 8, "!!!!!!!!");
    std::string truncated = authority.substr(0, authority.size() / 2) + "\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string pem;
    };
    const Case cases[] = {
        {"no certificate at all", "not a certificate"},
        {"empty", ""},
        {"broken body", broken},
        {"good certificate then a broken one", authority + broken},
        {"truncated body", truncated},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(TrustStore::addCertificateAuthority(c.pem), std::invalid_argument) << c.name;
    }
    // Covers the mixed text too: its good first certificate must not stay behind.
    EXPECT_TRUE(TrustStore::addedCertificateAuthorities().empty());
}
