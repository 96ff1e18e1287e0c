#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/foundation/URLQueryItem.h"

namespace platform::foundation {

// A URL taken apart into editable components. Setters take decoded text and encode what the
// component may not hold; url() reassembles and re-parses, so the result is always a valid URL.
class URLComponents {
public:
    URLComponents() = default;
    // Splits a parsed URL (no resolution against a base URL).
    static std::optional<URLComponents> fromURL(const URL& url);
    static std::optional<URLComponents> parse(std::string_view text);

    const std::optional<std::string>& scheme() const { return scheme_; }
    // Gives false (and changes nothing) for a text that is not a scheme; stored lower-case.
    bool setScheme(std::optional<std::string> scheme);

    const std::optional<std::string>& percentEncodedUser() const { return user_; }
    const std::optional<std::string>& percentEncodedPassword() const { return password_; }
    const std::optional<std::string>& percentEncodedHost() const { return host_; }
    const std::optional<int>& port() const { return port_; }
    void setHost(std::optional<std::string> host);
    // Gives false for a port outside 0...65535.
    bool setPort(std::optional<int> port);

    const std::string& percentEncodedPath() const { return path_; }
    // Decoded path; characters not allowed in a path are escaped.
    void setPath(std::string_view path);

    const std::optional<std::string>& percentEncodedQuery() const { return query_; }
    // Decoded items of the query; nothing when there is no query.
    std::optional<std::vector<URLQueryItem>> queryItems() const;
    // Replaces the whole query. Every name and value is escaped down to unreserved characters, so
    // no "&", "=", "#", "+" or "%" inside a value can end it, start another key or change a key.
    void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

    const std::optional<std::string>& percentEncodedFragment() const { return fragment_; }
    void setFragment(std::optional<std::string_view> fragment);

    // The serialised text of the components.
    std::string string() const;
    // Nothing when the components do not form a URL (for example a host with a path that does not
    // start with "/", or a scheme-less first segment holding ":").
    std::optional<URL> url() const;

private:
    friend class URL;
    std::optional<std::string> scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace platform::foundation
