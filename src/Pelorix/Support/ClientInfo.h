#pragma once

#include <string_view>

namespace pelorix::sdk {

// The kind of client library this is, sent as the "sdk" query value.
inline constexpr std::string_view clientKindToken = "cpp";
// The package version, sent as the "version" query value.
inline constexpr std::string_view clientVersion = "1.0.9";

}  // namespace pelorix::sdk
