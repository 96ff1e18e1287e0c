#pragma once
// What the memory benchmarks read of a process, and how they run a measure in a fresh one.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>

namespace pelorix::bench {

// One reading of this process. Bytes, except `threads`.
struct ProcessSample {
    long resident = 0;   // the resident set (VmRSS)
    long anonymous = 0;  // its anonymous part (heap, stacks; not the mapped code) (RssAnon)
    long peak = 0;       // the highest resident set since the start or the last resetPeak() (VmHWM)
    long heap = 0;       // what malloc has handed out and not had back, over all arenas
    int threads = 0;     // (Threads)
};

ProcessSample sampleProcess();

// Starts the peak of the resident set again from the resident set of now.
void resetPeak();

// Runs this binary again with `environment` (which names the measure it is to run) and waits up to
// `seconds` for its result: the first line of its standard output that begins with `resultPrefix`
// followed by a space, returned without the prefix. The measuring process prints "error <text>"
// when it fails. A failure of any kind marks the row with an error and returns none; the process
// is ended either way.
std::optional<std::string> runMeasuringProcess(benchmark::State& state, const std::map<std::string, std::string>& environment,
                                               const std::string& resultPrefix, double seconds);

}  // namespace pelorix::bench
