#pragma once

#include <string_view>

namespace pelorix::sdk {

// The platforms the client reports; this client always reports iOS (see Utils).
enum class OS { macOS = 0, iOS = 1 };

constexpr std::string_view toString(OS os) {
    return os == OS::macOS ? "macOS" : "iOS";
}

}  // namespace pelorix::sdk
