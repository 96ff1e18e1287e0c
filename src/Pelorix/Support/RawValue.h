#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

namespace pelorix::sdk {

// Raw-value enums: specialise RawValueRange<E> with the lowest and highest raw value; the values in
// between are all cases of E.
template <typename E>
struct RawValueRange;

template <typename E>
constexpr std::underlying_type_t<E> rawValue(E value) {
    return static_cast<std::underlying_type_t<E>>(value);
}

// The case with this raw value; nothing for a number outside the enum's table.
template <typename E>
constexpr std::optional<E> fromRawValue(int64_t raw) {
    if (raw < RawValueRange<E>::min || raw > RawValueRange<E>::max) return std::nullopt;
    return static_cast<E>(raw);
}

}  // namespace pelorix::sdk
