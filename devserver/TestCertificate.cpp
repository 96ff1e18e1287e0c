/*
 * Builds two P-256 certificates in memory, first a self-signed authority and then a server
 * certificate issued under it, and hands them back as PEM text with the server's key. makeCert
 * only fills in the fields; make() adds the extensions and signs last, because the signature
 * covers everything before it. The authority's key is freed when make() returns, so nothing
 * further can be issued under that authority.
 */
#include "devserver/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace pelorix::devserver {

namespace {

// Taking the free function as a template argument keeps the deleter stateless, so each handle
// needs no stored function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies both certificates: "hash" is computed from the subject's public
// key, and "keyid:always" copies the issuer's key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // The certificate receives a copy, appended because of -1, so the original is still freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit (0xf3 becomes 0x73) keeps the DER integer within 16 bytes, with no
    // padding byte for the sign.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour back tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, as a root does.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The buffer belongs to the BIO and has no terminator, so it is copied by length before the
    // BIO goes.
    return std::string(data, static_cast<size_t>(n));
}

std::string pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestCertificate TestCertificate::make(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
    Key caKey = makeKey();
    Cert ca = makeCert(caKey.get(), "Pelorix devserver test CA", nullptr, caKey.get());
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must precede the server certificate's authority key identifier, which is read from this one.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    Key key = makeKey();
    Cert leaf = makeCert(key.get(), dnsNames.empty() ? "devserver" : dnsNames.front(), ca.get(), caKey.get());
    std::string san;
    for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    addExtension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) addExtension(leaf.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(leaf.get(), caKey.get(), EVP_sha256()) > 0, "certificate signature");

    TestCertificate out;
    out.authorityPem = pem(ca.get());
    // TLS expects the server's own certificate first, then its issuer.
    out.certificateChainPem = pem(leaf.get()) + out.authorityPem;
    out.privateKeyPem = pem(key.get());
    return out;
}

}  // namespace pelorix::devserver
