#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// Character classes of the URL syntax that a component may hold without escaping.
enum class URLCharacterSet {
    unreserved,  // ALPHA DIGIT - . _ ~  (every other byte is escaped: safe for query keys and values)
    path,        // unreserved, sub-delims, ":" "@" "/"
    fragment,    // path plus "?"
    userInfo,    // unreserved, sub-delims, ":"
    host,        // unreserved, sub-delims, ":" "[" "]"
};

// Escapes every byte outside the set as "%XX" (upper-case hex).
std::string percentEncode(std::string_view text, URLCharacterSet allowed);
// Decodes "%XX" escapes; gives nothing for a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform::foundation
