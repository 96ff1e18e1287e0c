// Runs every benchmark, then prints each one beside its floor: a benchmark named "BM_Floor_<X>"
// (the same work done with the bare mechanism underneath) is the floor of "BM_<X>". Beside each
// ratio stand its goal and whether it is met; a goal is a ratio to the floor, or a time per
// iteration where the benchmark's comment names one. Ratios are of wall times, or of CPU times where
// the goal says so ("cpu" beside it). The scaling figures (the time per item at a
// large size against a small one) of benchmarks that take their size as an argument are in the same
// table, judged by bounds on the time per item at each size and on their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/logging/Logging.h"

namespace {

// A goal for the benchmark "BM_<subject>" (whatever follows its first '/'), or for one of its runs
// by its full name ("BM_<subject>/<arguments>") where the runs' goals differ.
struct Goal {
    std::optional<double> ratio;    // at most this many times its floor
    std::optional<double> seconds;  // at most this long per iteration
    // Judged by the CPU time of the benchmark's thread instead of the wall time: for work done on
    // the one thread alone, whose wall time on a loaded machine is mostly the time it waited for a
    // core (a JSON decode measured 3.2 ms of CPU in 9.7 ms of wall time under load average 20).
    bool cpuTime = false;
};

const std::map<std::string, Goal>& goals() {
    static const std::map<std::string, Goal> table{
        {"RoomConnect", {1.3, std::nullopt}},
        {"CaptureHandOffNV12720p", {1.1, std::nullopt}},
        {"RendererViewDrawsFrame", {1.2, std::nullopt}},
        {"StateSyncContended/real_time/threads:1", {1.5, std::nullopt}},
        {"StateSyncContended/real_time/threads:4", {2.0, std::nullopt}},
        // A read with nothing queued, on a host thread and inside a pool job (foundation_bench.cpp).
        {"StateSyncRead", {1.25, std::nullopt, true}},
        {"StateSyncReadInAJob", {1.25, std::nullopt, true}},
        {"PiPEnqueue", {1.2, std::nullopt}},
        {"DepthBlur720p", {1.2, 0.008}},  // and 8 ms per frame (blur_bench.cpp)
        {"FirstFrame", {1.3, std::nullopt}},
        {"ConnectLoopbackPair", {1.3, std::nullopt}},
        {"VideoSourceFrame720p", {1.5, std::nullopt}},
        // A synthetic camera frame: the floor's copy of a ready frame plus the conversion of the
        // moving figure's box (about a fifth of the frame) from BGRA (capture_bench.cpp).
        {"CameraFrame1080p", {2.0, std::nullopt}},
        {"BGRAToI420720p", {1.3, std::nullopt}},
        {"BroadcastFrame1080p", {1.1, std::nullopt}},
        {"SchemaDecode", {1.1, std::nullopt}},
        {"SchemaDecodeJson", {1.1, std::nullopt}},
        {"SchemaEqual", {1.0, std::nullopt}},
        {"SchemaCopyJoin", {0.1, std::nullopt, true}},
        // A room's participants and publications (their queues, state, delegates and timers) from a
        // join response, against the same information read into plain maps (participants_bench.cpp).
        {"JoinResponseParticipants", {10.0, std::nullopt, true}},
        // The queue's own hops against a bare worker thread (on a quiet machine; a loaded one
        // multiplies these ratios several times).
        {"SerialQueueHop", {1.5, std::nullopt}},
        {"MulticastNotify10", {2.0, std::nullopt}},
        {"PromiseChain5", {1.5, std::nullopt}},
    };
    return table;
}

// A counter of a benchmark run with a small and a large size as its argument: the time per item.
// Its goal is a bound on the value at each size and, where given, on the value at the large size
// against the small one (it should not grow with the size).
struct Scaling {
    const char* benchmark;
    const char* counter;
    int small;
    int large;
    double smallBelow;  // seconds per item at most, at the small size
    double largeBelow;  // and at the large size
    std::optional<double> ratio;  // the large size's value at most this many times the small's
};

// The participants benchmark (participants_bench.cpp) against the figures of the day its issue was
// filed: a join response took 48.6 us per participant at 50 and 82.8 us at 500, an update about
// 40 us at either size. The goals are a third of those, and a join whose cost per participant
// does not grow by more than a tenth from 50 to 500.
const Scaling kScaling[] = {
    {"BM_JoinResponseParticipants", "per_participant", 50, 500, 48.6e-6 / 3, 82.8e-6 / 3, 1.1},
    {"BM_ParticipantUpdates", "per_update", 50, 500, 40e-6 / 3, 40e-6 / 3, std::nullopt},
};

// A counter that must stay below a bound, or reach it (a figure that has no floor to be compared
// with).
struct CounterGoal {
    const char* benchmark;
    const char* counter;
    double bound;
    double unit;            // the counter's value is divided by this for printing
    const char* unitName;
    bool atLeast = false;   // the counter must be at least the bound (else below it)
};

constexpr CounterGoal kCounterGoals[] = {
    {"BM_MemoryPerCall", "rss_per_cycle", 10 * 1024, 1024, "KB"},  // memory_bench.cpp
    {"BM_StayerMemoryOverSessions", "rss_growth_pct", 10, 1, "%"},  // memory_bench.cpp
    {"BM_LargeJoinProcessMemory", "process_rss_per_publication", 3 * 1024, 1024, "KB"},  // participants_bench.cpp
    {"BM_LargeJoinProcessMemory", "process_peak_per_publication", 3 * 1024, 1024, "KB"},
    {"BM_ScreenShareStart", "fps_first_5s", 2.5, 1, "fps", true},  // share_start_bench.cpp
    {"BM_ScreenShareStart", "first_frame_ms", 1500, 1, "ms"},
};

// "BM_X/args..." -> "X".
std::string subjectOf(const std::string& name) {
    std::string bare = name.substr(0, name.find('/'));
    return bare.rfind("BM_", 0) == 0 ? bare.substr(3) : bare;
}

class FloorReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                // A benchmark run in repetitions is judged by the median of their times (a shared
                // machine's noise moves the mean).
                if (run.aggregate_name == "median" && run.aggregate_unit == benchmark::kTime && !run.error_occurred) {
                    medianSeconds_[run.run_name.str()] =
                        run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                    medianCpuSeconds_[run.run_name.str()] =
                        run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                }
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.error_occurred) {
                failed_.insert(name);
                continue;
            }
            // Seconds per iteration, whatever unit the benchmark reports in.
            seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            cpuSeconds_[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [counter, value] : run.counters) counters_[name + "#" + counter] = value.value;
        }
    }

    void PrintTable() {
        for (const auto& [name, seconds] : medianSeconds_) seconds_[name] = seconds;
        for (const auto& [name, seconds] : medianCpuSeconds_) cpuSeconds_[name] = seconds;
        struct Row {
            std::string label, ratio, goal, met;
        };
        std::vector<Row> rows;
        std::vector<std::string> missed;
        const std::string prefix = "BM_Floor_";
        std::set<std::string> names;
        for (const auto& [name, time] : seconds_) names.insert(name);
        names.insert(failed_.begin(), failed_.end());
        for (const auto& name : names) {
            if (name.rfind(prefix, 0) != 0) continue;
            const std::string subject = "BM_" + name.substr(prefix.size());
            if (!seconds_.count(subject) && !failed_.count(subject)) continue;
            auto goal = goals().find(subject.substr(3));
            if (goal == goals().end()) goal = goals().find(subjectOf(subject));
            std::string goalText = "-";
            if (goal != goals().end()) {
                char text[32];
                goalText.clear();
                if (goal->second.ratio) {
                    std::snprintf(text, sizeof text, "%.1fx", *goal->second.ratio);
                    goalText = text;
                }
                if (goal->second.seconds) {
                    std::snprintf(text, sizeof text, "%.0f ms", *goal->second.seconds * 1e3);
                    goalText += (goalText.empty() ? "" : ", ") + std::string(text);
                }
                if (goal->second.cpuTime) goalText += " cpu";
            }
            if (failed_.count(subject) || failed_.count(name)) {
                rows.push_back({subject, "error", goalText, goal != goals().end() ? "no" : "-"});
                if (goal != goals().end()) missed.push_back(subject);
                continue;
            }
            const bool byCpu = goal != goals().end() && goal->second.cpuTime;
            const auto& times = byCpu ? cpuSeconds_ : seconds_;
            const double time = times.at(subject);
            const double floor = times.at(name);
            if (floor <= 0) continue;
            double ratio = time / floor;
            // A pair measured in alternation gives its ratio itself (schema_bench.cpp).
            if (auto alternated = counters_.find(subject + "#vs_floor"); alternated != counters_.end()) {
                ratio = alternated->second;
            }
            char ratioText[32];
            std::snprintf(ratioText, sizeof ratioText, "%.2fx", ratio);
            std::string met = "-";
            if (goal != goals().end()) {
                bool ok = true;
                if (goal->second.ratio) ok = ok && ratio <= *goal->second.ratio;
                if (goal->second.seconds) {
                    ok = ok && time <= *goal->second.seconds;
                    char text[48];
                    std::snprintf(text, sizeof text, " (%.2f ms)", time * 1e3);
                    met = std::string(ok ? "yes" : "no") + text;
                } else {
                    met = ok ? "yes" : "no";
                }
                if (!ok) missed.push_back(subject);
            }
            rows.push_back({subject, ratioText, goalText, met});
        }
        for (const auto& s : kScaling) {
            const auto key = [&](int size) {
                return std::string(s.benchmark) + "/" + std::to_string(size) + "#" + s.counter;
            };
            const auto run = [&](int size) { return std::string(s.benchmark) + "/" + std::to_string(size); };
            char label[128], ratioText[32], goalText[48], metText[96];
            std::snprintf(label, sizeof label, "%s %s at %d vs %d", s.benchmark, s.counter, s.large, s.small);
            if (s.ratio) {
                std::snprintf(goalText, sizeof goalText, "%.1fx, %.1f/%.1f us", *s.ratio, s.smallBelow * 1e6,
                              s.largeBelow * 1e6);
            } else {
                std::snprintf(goalText, sizeof goalText, "%.1f/%.1f us", s.smallBelow * 1e6, s.largeBelow * 1e6);
            }
            auto small = counters_.find(key(s.small));
            auto large = counters_.find(key(s.large));
            if (small == counters_.end() || large == counters_.end() || small->second <= 0) {
                // A size that failed is a goal missed; one that was not run (filtered out) is no row.
                if (!failed_.count(run(s.small)) && !failed_.count(run(s.large))) continue;
                rows.push_back({label, "error", goalText, "no"});
                missed.push_back(label);
                continue;
            }
            const double ratio = large->second / small->second;
            const bool ok = small->second <= s.smallBelow && large->second <= s.largeBelow &&
                            (!s.ratio || ratio <= *s.ratio);
            std::snprintf(ratioText, sizeof ratioText, "%.2fx", ratio);
            std::snprintf(metText, sizeof metText, "%s (%.2f us at %d, %.2f us at %d)", ok ? "yes" : "no",
                          small->second * 1e6, s.small, large->second * 1e6, s.large);
            rows.push_back({label, ratioText, goalText, metText});
            if (!ok) missed.push_back(label);
        }
        for (const auto& g : kCounterGoals) {
            auto value = counters_.end();
            for (auto it = counters_.begin(); it != counters_.end(); ++it) {
                const auto hash = it->first.find('#');
                const std::string run = it->first.substr(0, hash);
                if (subjectOf(run) == subjectOf(g.benchmark) && it->first.substr(hash + 1) == g.counter) value = it;
            }
            char label[128], valueText[32], goalText[32];
            std::snprintf(label, sizeof label, "%s %s", g.benchmark, g.counter);
            std::snprintf(goalText, sizeof goalText, "%s%g %s", g.atLeast ? ">=" : "<", g.bound / g.unit, g.unitName);
            if (value == counters_.end()) {
                bool failed = false;
                for (const auto& f : failed_) failed = failed || subjectOf(f) == subjectOf(g.benchmark);
                if (!failed) continue;  // not run
                rows.push_back({label, "error", goalText, "no"});
                missed.push_back(label);
                continue;
            }
            const bool ok = g.atLeast ? value->second >= g.bound : value->second < g.bound;
            std::snprintf(valueText, sizeof valueText, "%.1f %s", value->second / g.unit, g.unitName);
            rows.push_back({label, valueText, goalText, ok ? "yes" : "no"});
            if (!ok) missed.push_back(label);
        }
        if (rows.empty()) return;
        std::printf("\n%-62s %8s %20s  %s\n", "benchmark (against its floor; scaling)", "ratio", "goal", "met");
        for (const auto& row : rows) {
            std::printf("%-62s %8s %20s  %s\n", row.label.c_str(), row.ratio.c_str(), row.goal.c_str(), row.met.c_str());
        }
        if (!missed.empty()) {
            std::printf("goals missed:");
            for (const auto& m : missed) std::printf(" %s", m.c_str());
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, double> medianSeconds_;
    std::map<std::string, double> cpuSeconds_;
    std::map<std::string, double> medianCpuSeconds_;
    std::map<std::string, double> counters_;
    std::set<std::string> failed_;
};

// With PELORIX_BENCH_TRACE set: every record at debug level and above, to standard error, each
// stamped with the milliseconds since the process started (steady clock), for following where a
// benchmark's time goes (first_frame_bench.cpp marks its rounds in this log).
class TraceLogHandler final : public platform::logging::LogHandler {
public:
    explicit TraceLogHandler(std::string label) : label_(std::move(label)) {}
    platform::logging::Level logLevel() const override { return platform::logging::Level::debug; }
    void log(platform::logging::Level level, const std::string& message, const std::string& source, const char*,
             const char* function, unsigned) override {
        static const auto start = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%10.1f ", ms);
        std::string line = stamp + std::string(platform::logging::levelName(level)) + " " + label_ + " [" + source +
                           "] " + (function ? function : "") + ": " + message;
        if (line.size() > 400) line.resize(400);
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cerr << line << '\n';
    }

private:
    std::string label_;
};

}  // namespace

void registerMemoryBenchmarks();  // memory_bench.cpp
int runMemoryMeasure();          // memory_bench.cpp: -1 unless this process was started to measure
int runLargeJoinMeasure();       // participants_bench.cpp: the same

int main(int argc, char** argv) {
    if (std::getenv("PELORIX_BENCH_TRACE")) {
        platform::logging::LoggingSystem::bootstrap(
            [](const std::string& label) { return std::make_shared<TraceLogHandler>(label); });
    }
    // Otherwise the library's log (libwebrtc's warnings included) goes to standard error, errors
    // only, so that the results on standard output stay readable.
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
        return std::make_shared<platform::logging::StreamLogHandler>(label, platform::logging::Level::error, std::cerr);
    });
    if (const int measured = runMemoryMeasure(); measured >= 0) return measured;
    if (const int measured = runLargeJoinMeasure(); measured >= 0) return measured;
    benchmark::Initialize(&argc, argv);
    registerMemoryBenchmarks();
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
