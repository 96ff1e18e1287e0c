// Fuzz target: the signalling URL door. The input is split at the first zero byte into a server URL
// text and an access token. Whatever they hold, building the URL never crashes, a built URL parses
// back to itself, and its query gives back exactly the token under "access_token" with no key added
// or changed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "Pelorix/Support/Utils.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLComponents.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::cerr << "fuzz property violated: " << what << "\n";
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view urlText = input.substr(0, split);
    std::string_view token = split == std::string_view::npos ? std::string_view("token") : input.substr(split + 1);

    if (auto parsed = platform::foundation::URL::parse(urlText)) {
        auto again = platform::foundation::URL::parse(parsed->absoluteString());
        if (!again || !(*again == *parsed)) fail("a parsed URL does not parse back to itself");
    }

    static const pelorix::sdk::ConnectOptions options(true, nullptr, "publisher&x=1");
    auto url = pelorix::sdk::Utils::buildUrl(urlText, token, options, std::nullopt, false, false, false);
    if (!url) return 0;
    auto reparsed = platform::foundation::URL::parse(url->absoluteString());
    if (!reparsed || !(*reparsed == *url)) fail("a built URL does not parse back to itself");
    if (url->scheme() != "ws" && url->scheme() != "wss") fail("wrong scheme");
    auto items = platform::foundation::URLComponents::fromURL(*url)->queryItems();
    if (!items || items->empty()) fail("no query items");
    if ((*items)[0].name != "access_token" || (*items)[0].value != std::string(token)) fail("token changed");
    if (items->back().name != "publish" || items->back().value != "publisher&x=1") fail("publish changed");
    for (size_t i = 1; i < items->size(); ++i) {
        if ((*items)[i].name == "access_token") fail("a second access_token key");
    }
    return 0;
}
