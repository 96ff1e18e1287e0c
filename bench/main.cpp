// Runs every benchmark, then prints each one beside its floor: a benchmark named "BM_Floor_<X>"
// (the same work done with the bare mechanism underneath) is the floor of "BM_<X>". Beside each
// ratio stand its goal and whether it is met; a goal is a ratio to the floor, or a time per
// iteration where the benchmark's comment names one. The scaling figures (the time per item at a
// large size against a small one) of benchmarks that take their size as an argument are in the same
// table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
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
};

const std::map<std::string, Goal>& goals() {
    static const std::map<std::string, Goal> table{
        {"RoomConnect", {1.3, std::nullopt}},
        {"CaptureHandOffNV12720p", {1.1, std::nullopt}},
        {"RendererViewDrawsFrame", {1.2, std::nullopt}},
        {"StateSyncContended/real_time/threads:1", {1.5, std::nullopt}},
        {"StateSyncContended/real_time/threads:4", {2.0, std::nullopt}},
        {"PiPEnqueue", {1.2, std::nullopt}},
        {"DepthBlur720p", {1.2, 0.008}},  // and 8 ms per frame (blur_bench.cpp)
        {"FirstFrame", {1.3, std::nullopt}},
        {"ConnectLoopbackPair", {1.3, std::nullopt}},
        {"VideoSourceFrame720p", {1.5, std::nullopt}},
        {"BGRAToI420720p", {1.3, std::nullopt}},
        {"BroadcastFrame1080p", {1.1, std::nullopt}},
        {"SchemaDecode", {1.1, std::nullopt}},
        {"SchemaDecodeJson", {1.1, std::nullopt}},
        {"SchemaEqual", {1.0, std::nullopt}},
        {"SchemaCopyJoin", {0.1, std::nullopt}},
        // The queue's own hops against a bare worker thread (on a quiet machine; a loaded one
        // multiplies these ratios several times).
        {"SerialQueueHop", {1.5, std::nullopt}},
        {"MulticastNotify10", {2.0, std::nullopt}},
        {"PromiseChain5", {1.5, std::nullopt}},
    };
    return table;
}

// A counter of a benchmark run with a small and a large size as its argument; its per-item value
// should not grow with the size. No numeric bound is named for these, so none is judged.
struct Scaling {
    const char* benchmark;
    const char* counter;
    int small;
    int large;
};

constexpr Scaling kScaling[] = {
    {"BM_JoinResponseParticipants", "per_participant", 50, 500},
    {"BM_ParticipantUpdates", "per_update", 50, 500},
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
            for (const auto& [counter, value] : run.counters) counters_[name + "#" + counter] = value.value;
        }
    }

    void PrintTable() {
        for (const auto& [name, seconds] : medianSeconds_) seconds_[name] = seconds;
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
            }
            if (failed_.count(subject) || failed_.count(name)) {
                rows.push_back({subject, "error", goalText, goal != goals().end() ? "no" : "-"});
                if (goal != goals().end()) missed.push_back(subject);
                continue;
            }
            const double time = seconds_.at(subject);
            const double floor = seconds_.at(name);
            if (floor <= 0) continue;
            const double ratio = time / floor;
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
            auto small = counters_.find(key(s.small));
            auto large = counters_.find(key(s.large));
            if (small == counters_.end() || large == counters_.end() || small->second <= 0) continue;
            char label[128], ratioText[32];
            std::snprintf(label, sizeof label, "%s %s at %d vs %d", s.benchmark, s.counter, s.large, s.small);
            std::snprintf(ratioText, sizeof ratioText, "%.2fx", large->second / small->second);
            rows.push_back({label, ratioText, "-", "-"});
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
        std::printf("\n%-62s %8s %8s  %s\n", "benchmark (against its floor; scaling)", "ratio", "goal", "met");
        for (const auto& row : rows) {
            std::printf("%-62s %8s %8s  %s\n", row.label.c_str(), row.ratio.c_str(), row.goal.c_str(), row.met.c_str());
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
    std::map<std::string, double> counters_;
    std::set<std::string> failed_;
};

}  // namespace

int main(int argc, char** argv) {
    // The library's log (libwebrtc's warnings included) goes to standard error, errors only, so that
    // the results on standard output stay readable.
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
        return std::make_shared<platform::logging::StreamLogHandler>(label, platform::logging::Level::error, std::cerr);
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
