#pragma once

#include <optional>
#include <string>
#include <string_view>

// Helpers of the URL syntax shared by URL and URLComponents (not part of the public layer).
namespace platform::foundation::detail {

// RFC 3986 character classes.
bool isUnreserved(unsigned char c);
bool isSubDelim(unsigned char c);

bool isValidScheme(std::string_view scheme);
std::string lowercased(std::string_view text);
// True when every byte is one the class allows, and every "%" starts a valid escape.
bool isValidUserInfo(std::string_view text);
bool isValidHost(std::string_view text);
bool isValidPath(std::string_view text);
bool isValidQueryOrFragment(std::string_view text);
// A decimal port 0...65535; nothing otherwise.
std::optional<int> parsePort(std::string_view text);

}  // namespace platform::foundation::detail
