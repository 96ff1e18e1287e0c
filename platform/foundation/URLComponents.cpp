/*
 * Keeps the components in encoded form, so string() can join them without further escaping. Text
 * comes in through URL::parse, edits through setters that either check or encode their argument.
 * Rules that span several components are left to url(), which checks how path and authority fit
 * and then parses the joined text again.
 */
#include "platform/foundation/URLComponents.h"

#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/URLSyntax.h"

namespace platform::foundation {

// URL::parse calls this before its text_ is filled and dereferences the result unchecked, so it
// must not read text_ and must return a value.
std::optional<URLComponents> URLComponents::fromURL(const URL& url) {
    URLComponents components;
    components.scheme_ = url.scheme_;
    components.user_ = url.user_;
    components.password_ = url.password_;
    components.host_ = url.host_;
    components.port_ = url.port_;
    components.path_ = url.path_;
    components.query_ = url.query_;
    components.fragment_ = url.fragment_;
    return components;
}

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    auto url = URL::parse(text);
    if (!url) return std::nullopt;
    return fromURL(*url);
}

// Nothing as argument removes the scheme; an empty string is refused.
bool URLComponents::setScheme(std::optional<std::string> scheme) {
    if (scheme && !detail::isValidScheme(*scheme)) return false;
    scheme_ = scheme ? std::optional<std::string>(detail::lowercased(*scheme)) : std::nullopt;
    return true;
}

// Nothing removes the host. An empty string still sets one, which makes string() write "//".
void URLComponents::setHost(std::optional<std::string> host) {
    if (!host) {
        host_.reset();
        return;
    }
    host_ = percentEncode(*host, URLCharacterSet::host);
}

bool URLComponents::setPort(std::optional<int> port) {
    if (port && (*port < 0 || *port > 65535)) return false;
    port_ = port;
    return true;
}

// Whether the path may lack a leading "/" depends on the authority, which can still change, so
// that is checked in url().
void URLComponents::setPath(std::string_view path) {
    path_ = percentEncode(path, URLCharacterSet::path);
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!query_) return std::nullopt;
    std::vector<URLQueryItem> items;
    // Without this return the loop would run once and give one item with an empty name.
    if (query_->empty()) return items;
    std::string_view query = *query_;
    size_t start = 0;
    // The bound includes size() so that a trailing "&" yields a last empty item: "a=1&" gives "a"
    // with value "1", then an item with an empty name.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        URLQueryItem item;
        // Only the first "=" splits: "a=b=c" has the value "b=c". "a=" has an empty value and "a"
        // has none.
        size_t equals = pair.find('=');
        std::string_view name = pair.substr(0, equals);
        item.name = percentDecode(name).value_or(std::string(name));
        if (equals != std::string_view::npos) {
            std::string_view value = pair.substr(equals + 1);
            item.value = percentDecode(value).value_or(std::string(value));
        }
        items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

// An empty list leaves an empty query, written as a bare "?", while nothing removes the query
// altogether.
void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
    if (!items) {
        query_.reset();
        return;
    }
    std::string query;
    for (const auto& item : *items) {
        // The text alone cannot tell whether this is the first item, as an item with an empty name
        // and no value adds nothing. Comparing addresses still places the separator: such an item
        // followed by a=1 gives "&a=1".
        if (!query.empty() || &item != &items->front()) query.push_back('&');
        query += percentEncode(item.name, URLCharacterSet::unreserved);
        if (item.value) {
            query.push_back('=');
            query += percentEncode(*item.value, URLCharacterSet::unreserved);
        }
    }
    query_ = std::move(query);
}

void URLComponents::setFragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        fragment_.reset();
        return;
    }
    fragment_ = percentEncode(*fragment, URLCharacterSet::fragment);
}

std::string URLComponents::string() const {
    std::string text;
    if (scheme_) {
        text += *scheme_;
        text.push_back(':');
    }
    // Any one of the four parts brings in the "//", so a port alone is written as "//:80".
    if (host_ || user_ || password_ || port_) {
        text += "//";
        if (user_ || password_) {
            text += user_.value_or("");
            if (password_) {
                text.push_back(':');
                text += *password_;
            }
            text.push_back('@');
        }
        text += host_.value_or("");
        if (port_) {
            text.push_back(':');
            text += std::to_string(*port_);
        }
    }
    text += path_;
    if (query_) {
        text.push_back('?');
        text += *query_;
    }
    if (fragment_) {
        text.push_back('#');
        text += *fragment_;
    }
    return text;
}

std::optional<URL> URLComponents::url() const {
    bool hasAuthority = host_ || user_ || password_ || port_;
    // With an authority the path must be empty or absolute; without one it must not start with
    // "//", which would read back as an authority.
    if (hasAuthority && !path_.empty() && path_.front() != '/') return std::nullopt;
    if (!hasAuthority && path_.rfind("//", 0) == 0) return std::nullopt;
    auto text = string();
    if (text.empty()) return std::nullopt;
    auto url = URL::parse(text);
    if (!url) return std::nullopt;
    return url;
}

}  // namespace platform::foundation
