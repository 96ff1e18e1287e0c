// Runs every benchmark, then prints each one beside its floor: a benchmark named "BM_Floor_<X>"
// (the same work done with the bare mechanism underneath) is the floor of "BM_<X>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class FloorReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.error_occurred) continue;
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }

    void PrintRatios() const {
        bool header = false;
        for (const auto& [name, time] : times_) {
            const std::string prefix = "BM_Floor_";
            if (name.rfind(prefix, 0) != 0) continue;
            std::string subject = "BM_" + name.substr(prefix.size());
            auto it = times_.find(subject);
            if (it == times_.end() || time <= 0) continue;
            if (!header) {
                std::printf("\n%-60s %10s\n", "benchmark (against its floor)", "ratio");
                header = true;
            }
            std::printf("%-60s %9.2fx\n", subject.c_str(), it->second / time);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
