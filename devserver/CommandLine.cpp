/*
 * Checks the form of command-line words character by character, independent of the locale, before
 * a number is converted or an option recognised.
 */
#include "devserver/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace pelorix::devserver {

bool parseDecimal(std::string_view text, bool fractions, double low, double high, double& out) {
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto digitsOnly = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // from_chars alone would also take "-5", "5." or "inf", so the form is settled before the
    // conversion.
    if (!digitsOnly(whole) || (point != std::string_view::npos && (!fractions || !digitsOnly(fraction)))) return false;
    double value = 0;
    auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // Both bounds are inclusive. A digit string too large for a double sets ec and is refused
    // here, before out is written.
    if (ec != std::errc() || at != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

bool isOptionName(std::string_view argument) {
    if (argument.rfind("--", 0) == 0) return true;
    return argument.size() >= 2 && argument[0] == '-' &&
           ((argument[1] >= 'a' && argument[1] <= 'z') || (argument[1] >= 'A' && argument[1] <= 'Z'));
}

}  // namespace pelorix::devserver
