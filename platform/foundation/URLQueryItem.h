#pragma once

#include <optional>
#include <string>

namespace platform::foundation {

// One "name=value" pair of a URL query, held decoded; URLComponents encodes it.
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const URLQueryItem&) const = default;
};

}  // namespace platform::foundation
