/*
 * Records clock readings in order and turns them into elapsed seconds when asked. Splits keep
 * absolute times, so total() needs just the last one, while description() walks them all.
 */
#include "Pelorix/Support/Stopwatch.h"

#include <charconv>
#include <cmath>

#include "platform/dispatch/Clock.h"

namespace pelorix::sdk {

Stopwatch::Stopwatch(std::string label) : label(std::move(label)), start(platform::dispatch::Clock::now()) {}

void Stopwatch::split(std::string splitLabel) {
    splits.push_back(Entry{std::move(splitLabel), platform::dispatch::Clock::now()});
}

double Stopwatch::total() const { return splits.empty() ? 0.0 : splits.back().time - start; }

std::string formatRoundedSeconds(double seconds) {
    double rounded = std::round(seconds * 100.0) / 100.0;
    if (rounded == 0.0) rounded = 0.0;  // no "-0.0"
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rounded);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // The letters in the set keep exponent forms, "inf" and "nan" from getting a ".0" appended.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string Stopwatch::description() const {
    std::string text = "Stopwatch(" + label + ", ";
    // Each split prints its distance from the one before, the first from start: start 10 with
    // splits at 11.5 and 12.25 gives +1.5s, +0.75s and total 2.25s.
    double previous = start;
    for (const auto& entry : splits) {
        text += entry.label + " +" + formatRoundedSeconds(entry.time - previous) + "s, ";
        previous = entry.time;
    }
    text += "total " + formatRoundedSeconds(previous - start) + "s)";
    return text;
}

}  // namespace pelorix::sdk
