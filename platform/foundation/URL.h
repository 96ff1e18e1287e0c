#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

// An absolute or relative URL reference in the generic syntax (scheme, authority, path, query,
// fragment). Parsing accepts only characters that the syntax allows and well-formed
// percent-escapes; anything else makes parse() give nothing. The scheme is case-insensitive and
// is kept in its canonical lower-case form. Immutable; safe to share between threads.
class URL {
public:
    // Gives nothing when the text is empty, holds a character outside the URL syntax, a broken
    // percent-escape or an invalid port.
    static std::optional<URL> parse(std::string_view text);

    // The whole URL as text, in its serialised (percent-encoded) form.
    const std::string& absoluteString() const { return text_; }

    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    const std::optional<std::string>& host() const { return host_; }
    const std::optional<int>& port() const { return port_; }
    // The percent-encoded path ("" when the URL has none).
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The path split at "/": a leading "/" is a component of its own, empty segments are dropped
    // and each segment is percent-decoded. "/a//b/" gives {"/", "a", "b"}.
    std::vector<std::string> pathComponents() const;
    // True when the path ends in "/".
    bool hasDirectoryPath() const;
    // True when the scheme is "https" or "wss" (schemes are case-insensitive).
    bool isSecure() const;

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    friend class URLComponents;
    std::string text_;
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
