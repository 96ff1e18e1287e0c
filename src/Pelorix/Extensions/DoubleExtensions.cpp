/*
 * Rounds doubles by scaling with a power of ten and prints them through std::to_chars.
 */
#include "Pelorix/Extensions/DoubleExtensions.h"

#include <charconv>
#include <cmath>

namespace pelorix::sdk {

double rounded(double value, int places) {
    double factor = std::pow(10.0, places);
    double scaled = value * factor;
    // 400 places make the factor infinite and -400 make it 0, which would end in a division by
    // zero.
    if (!std::isfinite(scaled) || factor == 0.0) return value;
    return std::round(scaled) / factor;
}

std::string shortestText(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, result.ptr);
    // 100000.0 prints as "1e+05", which already reads as a floating-point number and gets no
    // suffix.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace pelorix::sdk
