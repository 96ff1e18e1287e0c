#include "platform/foundation/URL.h"

#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/URLComponents.h"
#include "platform/foundation/URLSyntax.h"

namespace platform::foundation {

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    URL url;
    std::string_view rest = text;

    // Scheme: the text before the first ":" when no "/", "?" or "#" comes earlier.
    size_t delimiter = rest.find_first_of(":/?#");
    // "a/b:c" meets "/" first and so has no scheme, while "1a:b" is refused because a scheme
    // starts with a letter.
    if (delimiter != std::string_view::npos && rest[delimiter] == ':') {
        std::string_view scheme = rest.substr(0, delimiter);
        // A first segment holding ":" that is no scheme is not a valid reference.
        if (!detail::isValidScheme(scheme)) return std::nullopt;
        url.scheme_ = detail::lowercased(scheme);
        rest.remove_prefix(delimiter + 1);
    }

    // Fragment and query come off the end first: "#" ends everything, "?" ends the path.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment must go before the query is looked for, since it may hold "?" itself: in
        // "p#a?b" the fragment is "a?b" and there is no query.
        std::string_view fragment = rest.substr(hash + 1);
        if (!detail::isValidQueryOrFragment(fragment)) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!detail::isValidQueryOrFragment(query)) return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // Authority.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

        if (size_t at = authority.find('@'); at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            if (authority.find('@') != std::string_view::npos) return std::nullopt;
            if (!detail::isValidUserInfo(userInfo)) return std::nullopt;
            // The first ":" splits, so a password may hold more of them. "u:" gives an empty
            // password, "u" gives none.
            if (size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
                url.user_ = std::string(userInfo.substr(0, colon));
                url.password_ = std::string(userInfo.substr(colon + 1));
            } else {
                url.user_ = std::string(userInfo);
            }
        }

        std::string_view host = authority;
        std::string_view port;
        bool hasPortDelimiter = false;
        // A bracketed host holds colons of its own, so the port is looked for only after "]":
        // "[::1]:80" gives host "[::1]" and port "80".
        if (!authority.empty() && authority.front() == '[') {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPortDelimiter = true;
                port = after.substr(1);
            }
        } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            hasPortDelimiter = true;
            port = authority.substr(colon + 1);
        }
        if (!detail::isValidHost(host)) return std::nullopt;
        url.host_ = std::string(host);
        // parsePort gives nothing for empty text, so "h:" has to skip it to be accepted as a URL
        // without a port.
        if (hasPortDelimiter && !port.empty()) {
            url.port_ = detail::parsePort(port);
            if (!url.port_) return std::nullopt;
        }
    }

    if (!detail::isValidPath(rest)) return std::nullopt;
    url.path_ = std::string(rest);

    // Canonical text: same components, lower-case scheme, empty port delimiter dropped.
    url.text_ = URLComponents::fromURL(url)->string();
    return url;
}

// Splits before decoding, so an escaped "/" inside a segment does not divide it. A segment that
// percentDecode gives nothing for is returned as it stands.
std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> components;
    if (!path_.empty() && path_.front() == '/') components.emplace_back("/");
    size_t start = 0;
    while (start <= path_.size()) {
        size_t end = path_.find('/', start);
        if (end == std::string::npos) end = path_.size();
        if (end > start) {
            std::string_view segment(path_.data() + start, end - start);
            components.push_back(percentDecode(segment).value_or(std::string(segment)));
        }
        start = end + 1;
    }
    return components;
}

bool URL::hasDirectoryPath() const {
    // Looks at the encoded path, so a final "%2F" does not count.
    return !path_.empty() && path_.back() == '/';
}

bool URL::isSecure() const {
    // The scheme is stored lower-case, so "WSS" and "Https" count as secure too.
    return scheme_ && (*scheme_ == "https" || *scheme_ == "wss");
}

}  // namespace platform::foundation
