/*
 * Converts between raw bytes and URL text with "%XX" escapes. Encoding checks each byte against
 * the chosen component's set and has no failure result; decoding checks only the escapes and gives
 * no text at all if one is malformed.
 */
#include "platform/foundation/PercentEncoding.h"

#include "platform/foundation/URLSyntax.h"

namespace platform::foundation {
namespace {

using detail::isSubDelim;
using detail::isUnreserved;

bool isAllowed(unsigned char c, URLCharacterSet set) {
    if (isUnreserved(c)) return true;
    switch (set) {
        case URLCharacterSet::unreserved: return false;
        case URLCharacterSet::path: return isSubDelim(c) || c == ':' || c == '@' || c == '/';
        case URLCharacterSet::fragment: return isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
        case URLCharacterSet::userInfo: return isSubDelim(c) || c == ':';
        case URLCharacterSet::host: return isSubDelim(c) || c == ':' || c == '[' || c == ']';
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentEncode(std::string_view text, URLCharacterSet allowed) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char can be negative from 0x80 up, and c >> 4 would then index before kHex.
        auto c = static_cast<unsigned char>(ch);
        if (isAllowed(c, allowed)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: 0xE9 gives 14 and 9, hence "%E9".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while
        // "%41" passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

}  // namespace platform::foundation
