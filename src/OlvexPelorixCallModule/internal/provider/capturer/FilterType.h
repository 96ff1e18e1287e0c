#pragma once

#include <optional>

namespace olvex::callmodule {

// The camera filter: plain frames or a blurred background.
enum class FilterType : int { none = 0, blur = 1 };

// The filter of a raw value; nothing for a value that names none.
inline std::optional<FilterType> filterTypeFromRawValue(int rawValue) {
  switch (rawValue) {
    case 0: return FilterType::none;
    case 1: return FilterType::blur;
    default: return std::nullopt;
  }
}

}  // namespace olvex::callmodule
