#pragma once

#include <string>

namespace pelorix::sdk {

// value rounded to `places` decimal places, halves away from zero. A value whose scaled form is
// not finite is given back unchanged.
double rounded(double value, int places);

// The shortest decimal text that reads back as the same double, with ".0" added to whole numbers
// ("1000.0", "1.23", "-2500.0").
std::string shortestText(double value);

}  // namespace pelorix::sdk
