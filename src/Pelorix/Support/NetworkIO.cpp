#include "Pelorix/Support/NetworkIO.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "Pelorix/Support/TrustStore.h"
#include "platform/foundation/URL.h"

namespace pelorix::sdk {

namespace {
std::mutex& trustMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<std::string>& trustedPems() {
    static auto* v = new std::vector<std::string>();
    return *v;
}

// Parses every certificate of a PEM text; throws when there is none or one is broken.
std::vector<X509*> readCertificates(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) throw std::invalid_argument("could not read certificate text");
    std::vector<X509*> certs;
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.push_back(cert);
    // The reader stops at the end of the text ("no start line") and at a broken certificate alike;
    // only the first is a normal end.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    const bool atEnd = error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
    if (!atEnd) {
        for (X509* cert : certs) X509_free(cert);
        throw std::invalid_argument("broken certificate in the given PEM text (certificate " +
                                    std::to_string(certs.size() + 1) + ")");
    }
    if (certs.empty()) throw std::invalid_argument("no PEM certificate in the given text");
    return certs;
}
}  // namespace

void TrustStore::addCertificateAuthority(const std::string& pem) {
    for (X509* cert : readCertificates(pem)) X509_free(cert);
    std::lock_guard lock(trustMutex());
    trustedPems().push_back(pem);
}

void TrustStore::removeAddedCertificateAuthorities() {
    std::lock_guard lock(trustMutex());
    trustedPems().clear();
}

std::vector<std::string> TrustStore::addedCertificateAuthorities() {
    std::lock_guard lock(trustMutex());
    return trustedPems();
}

namespace net {

boost::asio::io_context& ioContext() {
    struct Service {
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
        std::mutex mutex;
        std::condition_variable cv;
        bool stopped = false;
        std::thread thread{[this] {
            for (;;) {
                try {
                    context.run();
                    break;
                } catch (...) {
                    // A handler must never end the I/O thread; keep serving the other sockets.
                }
            }
            std::lock_guard lock(mutex);
            stopped = true;
            cv.notify_all();
        }};
        const std::thread::id threadId = thread.get_id();
    };
    // Kept for the life of the process: sockets released during exit still post to it. Its thread
    // stops running handlers when the process exits, before the statics they use are destroyed (a
    // socket may still be opening then: one that says a leave once open holds itself until it
    // opens or fails); boost's table of error categories, which a failed operation's handler reads,
    // is made first so that it outlives that stop.
    static Service* const service = [] {
        (void)static_cast<std::error_code>(boost::system::error_code(boost::asio::error::eof));
        auto* s = new Service();
        s->thread.detach();
        return s;
    }();
    // The exit handler is registered only once `service` is stored, so a process that exits at any
    // moment (another thread calling exit() while the first network use is still making the
    // service) either runs no handler or finds the service. Handlers and static destructors
    // registered before the first network use run after this one, with the I/O thread stopped.
    static const bool stopsAtExit = [] {
        std::atexit([] {
            service->context.stop();
            // exit() called by a handler on the I/O thread: that handler never returns, so no other
            // handler runs after it, and the thread cannot report that it stopped.
            if (std::this_thread::get_id() == service->threadId) return;
            std::unique_lock lock(service->mutex);
            service->cv.wait_for(lock, std::chrono::seconds(1), [] { return service->stopped; });
        });
        return true;
    }();
    (void)stopsAtExit;
    return service->context;
}

std::optional<Endpoint> parseEndpoint(std::string_view url, bool webSocket) {
    // One parser for every URL of the client: the endpoint is read from the URL type's
    // components, so whatever a URL built elsewhere holds, the connection goes to the same place.
    auto parsed = platform::foundation::URL::parse(url);
    if (!parsed || !parsed->scheme() || !parsed->host()) return std::nullopt;
    const std::string& scheme = *parsed->scheme();
    Endpoint ep;
    if (webSocket && (scheme == "ws" || scheme == "wss")) {
        ep.secure = scheme == "wss";
    } else if (!webSocket && (scheme == "http" || scheme == "https")) {
        ep.secure = scheme == "https";
    } else {
        return std::nullopt;
    }
    if (parsed->user() || parsed->password()) return std::nullopt;  // no credentials in URLs
    const std::string& host = *parsed->host();
    // A percent-escape in a host name would have to be decoded before resolving; no server name
    // needs one, so such hosts are refused rather than sent to the resolver as they stand.
    if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
    if (host.front() == '[') {
        ep.host = host.substr(1, host.size() - 2);
        if (ep.host.empty()) return std::nullopt;
    } else {
        ep.host = host;
    }
    if (parsed->port()) {
        if (*parsed->port() < 1) return std::nullopt;
        ep.port = std::to_string(*parsed->port());
        ep.hostHeader = host + ":" + ep.port;
    } else {
        ep.port = ep.secure ? "443" : "80";
        ep.hostHeader = host;
    }
    ep.target = parsed->path().empty() ? "/" : parsed->path();
    if (ep.target.front() != '/') return std::nullopt;
    if (parsed->query()) ep.target += "?" + *parsed->query();
    return ep;
}

std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext() {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                     boost::asio::ssl::context::no_sslv3);
    ctx->set_default_verify_paths();
    for (const auto& pem : TrustStore::addedCertificateAuthorities()) {
        ctx->add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()));
    }
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
}

}  // namespace net
}  // namespace pelorix::sdk
