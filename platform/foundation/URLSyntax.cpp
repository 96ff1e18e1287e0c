/*
 * Decides which bytes each URL component may hold. The component checks share one scanner that
 * accepts unreserved characters, sub-delimiters and well-formed escapes, and each adds its own
 * extra characters; schemes, bracketed hosts and ports have rules of their own. The functions keep
 * no state and report bad input through their result.
 */
#include "platform/foundation/URLSyntax.h"

#include <cctype>

namespace platform::foundation::detail {
namespace {

bool isAlpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Empty text passes, so a caller that needs content has to check for it.
template <typename Allowed>
bool validate(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Two characters must follow the "%": in "%4" i + 2 equals the size and the text is
            // refused, in "%41" it is one less.
            if (i + 2 >= text.size() || !isHex(static_cast<unsigned char>(text[i + 1])) ||
                !isHex(static_cast<unsigned char>(text[i + 2]))) {
                return false;
            }
            // Skips the two digits; the loop's own step moves past the last of them.
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !allowed(c)) return false;
    }
    return true;
}

}  // namespace

bool isUnreserved(unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}

bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char ch : scheme) {
        auto c = static_cast<unsigned char>(ch);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, hence the cast of a possibly
    // signed char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isValidUserInfo(std::string_view text) {
    return validate(text, [](unsigned char c) { return c == ':'; });
}

bool isValidHost(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        // IP literal: hex digits, ":" and "." (IPv6 with an embedded IPv4 tail) between brackets.
        if (text.size() < 3 || text.back() != ']') return false;
        for (char ch : text.substr(1, text.size() - 2)) {
            auto c = static_cast<unsigned char>(ch);
            if (!isHex(c) && c != ':' && c != '.') return false;
        }
        return true;
    }
    return validate(text, [](unsigned char) { return false; });
}

bool isValidPath(std::string_view text) {
    return validate(text, [](unsigned char c) { return c == ':' || c == '@' || c == '/'; });
}

bool isValidQueryOrFragment(std::string_view text) {
    return validate(text, [](unsigned char c) { return c == ':' || c == '@' || c == '/' || c == '?'; });
}

std::optional<int> parsePort(std::string_view text) {
    // Five digits at most keep the value below 100000, so it cannot overflow. "00080" gives 80,
    // "000080" is refused for its length and "65536" by the range check below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char ch : text) {
        if (!isDigit(static_cast<unsigned char>(ch))) return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

}  // namespace platform::foundation::detail
