#pragma once
// Reading a command line the same way in every program of the project (devserver, pelorix-demo):
// numbers are plain decimals, and an option is never taken as the value of the option before it.

#include <string_view>

namespace pelorix::devserver {

// A plain decimal number from `low` to `high`: digits, and with `fractions` a fractional part after
// a point ("2.5"). Nothing else: no sign, space, exponent or hexadecimal. Sets `out` only when true.
bool parseDecimal(std::string_view text, bool fractions, double low, double high, double& out);

// Whether a command-line argument names an option: "--" and anything after it, or "-" and a letter
// ("-h"). "-3" is not one (it is a wrong value where a value is due).
bool isOptionName(std::string_view argument);

}  // namespace pelorix::devserver
