/*
 * Reads this process's memory and thread figures from procfs and malloc, and runs a measure in a
 * fresh copy of the binary, handing its result line back or marking the benchmark row as failed.
 */
#include "bench/ProcessMemory.h"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "support/ChildProcess.h"

namespace pelorix::bench {

ProcessSample sampleProcess() {
    ProcessSample sample;
    std::ifstream status("/proc/self/status");
    std::string line;
    // Skips the field name; atol then passes the blanks and stops at the unit, so "VmRSS:  2048
    // kB" gives 2048, stored as 2097152 bytes.
    const auto value = [&](const char* field) { return std::atol(line.c_str() + std::char_traits<char>::length(field)); };
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) sample.resident = value("VmRSS:") * 1024;
        else if (line.rfind("RssAnon:", 0) == 0) sample.anonymous = value("RssAnon:") * 1024;
        else if (line.rfind("VmHWM:", 0) == 0) sample.peak = value("VmHWM:") * 1024;
        else if (line.rfind("Threads:", 0) == 0) sample.threads = static_cast<int>(value("Threads:"));
    }
    const struct mallinfo2 info = ::mallinfo2();
    // Blocks that malloc maps on their own are not in uordblks, so hblkhd adds them.
    sample.heap = static_cast<long>(info.uordblks + info.hblkhd);
    return sample;
}

// The temporary stream closes at the end of the statement, so the write is flushed before
// returning.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::optional<std::string> runMeasuringProcess(benchmark::State& state, const std::map<std::string, std::string>& environment,
                                               const std::string& resultPrefix, double seconds) {
    // With the space, "peak" matches "peak 12" but not "peaks 12".
    const std::string prefix = resultPrefix + " ";
    std::unique_ptr<testing::ChildProcess> child;
    std::optional<std::string> line;
    try {
        child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{"/proc/self/exe"}, environment);
        line = child->waitForLine(
            [&](const std::string& l) { return l.rfind(prefix, 0) == 0 || l.rfind("error ", 0) == 0; }, seconds);
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("the measuring process did not start: ") + e.what()).c_str());
        return std::nullopt;
    }
    if (!line || line->rfind(prefix, 0) != 0) {
        child->signal(SIGTERM);
        child->waitForExit(20);
        // The text after the first space: "error no frame" reports "no frame".
        const std::string error = line ? line->substr(line->find(' ') + 1) : "no result:\n" + child->transcript();
        state.SkipWithError(error.c_str());
        return std::nullopt;
    }
    child->waitForExit(20);
    return line->substr(prefix.size());
}

}  // namespace pelorix::bench
