// Fuzz target: the endpoint of the signalling WebSocket and of the HTTP validate request. The
// first byte picks the transport (WebSocket or HTTP), the rest is the URL text. Whatever it holds,
// the endpoint and the URL type agree: an accepted endpoint is a parsed URL with the same scheme,
// host and port; a parsed URL of the right scheme with a usable host is accepted; and no field of
// the endpoint can carry a byte that would break the request line or a header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "Pelorix/Support/NetworkIO.h"
#include "platform/foundation/URL.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::cerr << "fuzz property violated: " << what << "\n";
    std::abort();
}

bool safeForRequest(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool webSocket = (data[0] & 1) == 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto endpoint = pelorix::sdk::net::parseEndpoint(text, webSocket);
    auto url = platform::foundation::URL::parse(text);

    const bool usable = url && url->scheme() && url->host() && !url->host()->empty() &&
                        url->host()->find('%') == std::string::npos && !url->user() &&
                        !(url->port() && *url->port() == 0) &&
                        (webSocket ? (*url->scheme() == "ws" || *url->scheme() == "wss")
                                   : (*url->scheme() == "http" || *url->scheme() == "https"));
    if (endpoint.has_value() != usable) fail("the endpoint and the URL type disagree on whether the URL is usable");
    if (!endpoint) return 0;

    if (endpoint->secure != url->isSecure()) fail("secure differs from the URL's scheme");
    const std::string& host = *url->host();
    const std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (endpoint->host != bare) fail("host differs from the URL's");
    const int port = url->port().value_or(endpoint->secure ? 443 : 80);
    if (endpoint->port != std::to_string(port)) fail("port differs from the URL's");
    if (endpoint->target.empty() || endpoint->target.front() != '/') fail("target does not start with /");
    if (endpoint->target.find('#') != std::string::npos) fail("fragment sent to the server");
    if (!safeForRequest(endpoint->host) || !safeForRequest(endpoint->target) ||
        !safeForRequest(endpoint->hostHeader)) {
        fail("a byte that breaks the request line or a header");
    }

    // The endpoint written back as a URL reads as the same endpoint.
    const std::string scheme = *url->scheme();
    auto again = pelorix::sdk::net::parseEndpoint(scheme + "://" + endpoint->hostHeader + endpoint->target, webSocket);
    if (!again || again->host != endpoint->host || again->port != endpoint->port ||
        again->target != endpoint->target || again->secure != endpoint->secure) {
        fail("the endpoint written as a URL reads differently");
    }
    return 0;
}
