#pragma once

#include <string>
#include <vector>

namespace pelorix::sdk {

// A label, a start time and labelled split times, on the monotonic clock of the dispatch layer.
// Prints as "Stopwatch(<label>, <split> +<s>s, ..., total <s>s)" with seconds rounded to hundredths.
struct Stopwatch {
    struct Entry {
        std::string label;
        double time;
        bool operator==(const Entry&) const = default;
    };

    explicit Stopwatch(std::string label);
    Stopwatch(std::string label, double start) : label(std::move(label)), start(start) {}

    void split(std::string label);
    // The last split's time minus the start; 0 without splits.
    double total() const;
    std::string description() const;

    std::string label;
    double start;
    std::vector<Entry> splits;

    bool operator==(const Stopwatch&) const = default;
};

// Seconds rounded to hundredths (halves away from zero), printed as the shortest text that reads
// back as the same double, with at least one digit after the point: 2 -> "2.0", 1.234 -> "1.23".
std::string formatRoundedSeconds(double seconds);

}  // namespace pelorix::sdk
