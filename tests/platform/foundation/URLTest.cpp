/*
 * Pins down how URL text is split, refused and rebuilt. Parsing tests compare each component with
 * its expected text, the URLComponents tests change parts and look at the URL that results, and
 * the last test covers the percent encoding by itself. A recurring point is which accessors give
 * encoded text and which give decoded text.
 */
#include <gtest/gtest.h>

#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLComponents.h"

namespace platform::foundation {
namespace {

TEST(URLParse, SplitsEveryComponent) {
    auto url = URL::parse("wss://user:pw@example.com:7880/a/b%20c?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "wss");
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "pw");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 7880);
    EXPECT_EQ(url->path(), "/a/b%20c");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "frag");
    // Path components are decoded while path() is not: "b%20c" there becomes "b c" here. The
    // leading slash is a component of its own.
    EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"/", "a", "b c"}));
    EXPECT_EQ(url->absoluteString(), "wss://user:pw@example.com:7880/a/b%20c?x=1#frag");
}

TEST(URLParse, IPv6HostAndPort) {
    auto url = URL::parse("ws://[::1]:7880/rtc");
    ASSERT_TRUE(url);
    // The brackets stay part of the host, which keeps the address's own colons apart from the one
    // before the port.
    EXPECT_EQ(url->host(), "[::1]");
    EXPECT_EQ(url->port(), 7880);
}

TEST(URLParse, RejectsMalformedText) {
    // Each text breaks one rule, among them a space in the host, an escape that is not hexadecimal
    // or is cut short, a port above 65535 or with letters, a scheme starting with a digit, a
    // second @, and an unclosed bracket.
    for (const char* text :
         {"", "ws://exa mple.com", "ws://host/%zz", "ws://host/%4", "ws://host:99999/", "ws://host:12ab/", "1ws://host",
          "ws://a@b@c/", "ws://[::1/", "ws://host/\x01", "ws://host/a\"b", "ws://ho<st/"}) {
        EXPECT_FALSE(URL::parse(text)) << text;
    }
}

TEST(URLParse, SchemeIsCaseInsensitiveAndStoredLowerCase) {
    struct Case {
        const char* text;
        const char* scheme;
        bool secure;
    };
    for (const Case& c :
         {Case{"WSS://h/", "wss", true}, Case{"Https://h", "https", true}, Case{"wss://h", "wss", true},
          Case{"ws://h", "ws", false}, Case{"http://h", "http", false}, Case{"HTTP://h", "http", false}}) {
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->isSecure(), c.secure) << c.text;
    }
    auto noScheme = URL::parse("//host/path");
    // A missing scheme is no parse error: the URL is valid, has no scheme and does not count as
    // secure.
    ASSERT_TRUE(noScheme);
    EXPECT_FALSE(noScheme->scheme());
    EXPECT_FALSE(noScheme->isSecure());
}

TEST(URLParse, PathComponentsAndDirectory) {
    struct Case {
        const char* text;
        std::vector<std::string> components;
        bool directory;
    };
    // Empty segments are dropped, so "/a//b" gives "/", "a", "b". A trailing slash adds no
    // component but makes the path a directory, while an empty path is not one.
    for (const Case& c :
         {Case{"ws://h", {}, false}, Case{"ws://h/", {"/"}, true}, Case{"ws://h/rtc/", {"/", "rtc"}, true},
          Case{"ws://h/a//b", {"/", "a", "b"}, false}, Case{"rel/x", {"rel", "x"}, false}}) {
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->pathComponents(), c.components) << c.text;
        EXPECT_EQ(url->hasDirectoryPath(), c.directory) << c.text;
    }
}

TEST(URLComponents, QueryItemsAreEncodedSoNoValueCanAddOrChangeAKey) {
    URLComponents components = *URLComponents::parse("wss://h/rtc");
    components.setQueryItems(
        std::vector<URLQueryItem>{{"access_token", "a&admin=1#x"}, {"publish", "p=q+r %"}, {"flag", std::nullopt}});
    // Separators inside a value are escaped, so "a&admin=1#x" stays one value and adds no "admin"
    // key. The plus sign is escaped as well, since form decoders read a bare one as a space. An
    // item without a value is written without "=".
    EXPECT_EQ(components.percentEncodedQuery(), "access_token=a%26admin%3D1%23x&publish=p%3Dq%2Br%20%25&flag");
    auto url = components.url();
    ASSERT_TRUE(url);
    // The # inside the token must not have started a fragment.
    EXPECT_FALSE(url->fragment());
    auto back = URLComponents::fromURL(*url)->queryItems();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0], (URLQueryItem{"access_token", "a&admin=1#x"}));
    EXPECT_EQ((*back)[1], (URLQueryItem{"publish", "p=q+r %"}));
    EXPECT_EQ((*back)[2], (URLQueryItem{"flag", std::nullopt}));
}

TEST(URLComponents, RebuildsWithChangedSchemeAndPath) {
    auto components = URLComponents::parse("https://u@h:443/base?old=1#f");
    ASSERT_TRUE(components);
    EXPECT_TRUE(components->setScheme("WSS"));
    // A refused scheme leaves the earlier one in place, as the "wss" in the final text shows.
    EXPECT_FALSE(components->setScheme("1x"));
    // The path is given unencoded; its space comes out as %20 in the URL.
    components->setPath("/base/a b/rtc");
    components->setQueryItems(std::vector<URLQueryItem>{{"k", "v"}});
    auto url = components->url();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "wss://u@h:443/base/a%20b/rtc?k=v#f");
}

TEST(URLComponents, InvalidCombinationsGiveNoURL) {
    URLComponents relativeWithHost = *URLComponents::parse("ws://h");
    relativeWithHost.setPath("rtc");
    EXPECT_FALSE(relativeWithHost.url());

    URLComponents doubleSlash;
    // Without a host, a path starting with two slashes would be read back as the host "x".
    doubleSlash.setPath("//x");
    EXPECT_FALSE(doubleSlash.url());

    URLComponents empty;
    EXPECT_FALSE(empty.url());
    EXPECT_FALSE(empty.setPort(70000));
}

TEST(PercentEncoding, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string encoded = percentEncode(all, URLCharacterSet::unreserved);
    for (char c : encoded) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-' || c == '.' || c == '_' ||
                    c == '~');
    }
    EXPECT_EQ(percentDecode(encoded), all);
    EXPECT_FALSE(percentDecode("%g1"));
    EXPECT_FALSE(percentDecode("ab%"));
}

}  // namespace
}  // namespace platform::foundation
