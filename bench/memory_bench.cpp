// Memory over repeated calls: 100 cycles of a fresh room connecting to the development server, publishing
// its camera and microphone and disconnecting, with the server in a process of its own (the `devserver`
// binary), so that only the client's memory is measured, and the client in a fresh process too (this
// binary started again), so that what the other benchmarks leave behind is not. Warm-up cycles run first (libwebrtc's one-time
// caches, the malloc arenas of its threads). After every cycle the queues are let go idle, malloc_trim()
// returns free pages and the memory is read; each block of 10 cycles keeps its lowest reading, and the
// growth per cycle is the median slope between those floors (Theil-Sen), so a reading lifted by a call
// still being torn down does not count as growth.
// Counters (bytes per cycle): "rss_per_cycle" (the resident set), "anon_per_cycle" (its anonymous part,
// without the mapped code) and "heap_per_cycle" (what malloc has handed out; exact, so it shows a leak
// that the page-sized resident figure blurs). Goal: rss_per_cycle under 10 KB.
// Set PELORIX_MEMORY_BENCH_VERBOSE to print every reading.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/AccessToken.h"
#include "bench/ProcessMemory.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/ChildProcess.h"

namespace {

using namespace pelorix;

constexpr double kBound = 20.0;
constexpr int kWarmUpCycles = 20;
constexpr int kCycles = 100;
constexpr int kBlock = 10;  // cycles between samples
constexpr const char* kSecret = "memory-bench";
constexpr const char* kMeasureVariable = "PELORIX_MEMORY_BENCH_MEASURE";  // "publish" or "connect"

using bench::ProcessSample;
using bench::sampleProcess;

// Lets every queue finish what the cycles left it, then gives free pages back.
void settle() {
    platform::dispatch::DispatchQueue::waitUntilIdle(kBound);
    ::malloc_trim(0);
}

// The server process; its URL once it listens.
struct ServerProcess {
    std::unique_ptr<testing::ChildProcess> process;
    std::string url;
    std::string error;

    ServerProcess() {
        try {
            process = std::make_unique<testing::ChildProcess>(std::vector<std::string>{PELORIX_DEVSERVER_BINARY},
                                                              std::map<std::string, std::string>{
                                                                  {"PELORIX_DEVSERVER_SECRET", kSecret}});
        } catch (const std::exception& e) {
            error = std::string("devserver did not start: ") + e.what();
            return;
        }
        const std::string prefix = "devserver listening on ";
        auto line = process->waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, kBound);
        if (!line) {
            error = "devserver did not listen:\n" + process->transcript();
            return;
        }
        url = line->substr(prefix.size());
    }
};

// One call: connect, publish the camera and the microphone (when `publish`), disconnect. Empty when all
// went well.
std::string cycle(const std::string& url, const devserver::TokenIssuer& tokens, const std::string& identity,
                  bool publish) {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    auto room = sdk::Room::make(nullptr, sdk::ConnectOptions(true, configuration));
    std::string error;
    try {
        room->connect(url, tokens.issue(identity, identity, "memory")).wait(kBound);
        auto local = room->localParticipant();
        if (!local) throw std::runtime_error("no local participant");
        if (publish && !local->setCamera(true).wait(kBound)) throw std::runtime_error("camera not published");
        if (publish && !local->setMicrophone(true).wait(kBound)) throw std::runtime_error("microphone not published");
    } catch (...) {
        error = identity + ": " + sdk::errorDescription(std::current_exception());
    }
    try {
        room->disconnect().wait(kBound);
    } catch (...) {
        if (error.empty()) error = identity + ": disconnect did not finish";
    }
    return error;
}

// Growth per cycle of `values` sampled at `cycles`: the median of the slopes between every pair of
// samples (Theil-Sen), which a few samples thrown off by the allocator or a thread's stack do not move
// the way they move a least-squares fit or a difference of two samples.
double growthPerCycle(const std::vector<double>& cycles, const std::vector<double>& values) {
    std::vector<double> slopes;
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        for (std::size_t j = i + 1; j < cycles.size(); ++j) slopes.push_back((values[j] - values[i]) / (cycles[j] - cycles[i]));
    }
    if (slopes.empty()) return 0;
    std::sort(slopes.begin(), slopes.end());
    const std::size_t middle = slopes.size() / 2;
    return slopes.size() % 2 ? slopes[middle] : (slopes[middle - 1] + slopes[middle]) / 2;
}

// The measure itself, run in a process of its own (see memoryPerCall()); prints one result line
// "memory <seconds per cycle> <rss> <anon> <heap>" (growth per cycle, bytes) or "error <text>".
int measure(bool publish) {
    // One malloc arena: each thread that a call starts would otherwise be handed an arena of its own,
    // and the free pages those keep after a call ends (malloc_trim() does not return them all) move
    // the resident set by megabytes from one reading to the next, hiding growth of a few kilobytes.
    ::mallopt(M_ARENA_MAX, 1);
    const auto fail = [](const std::string& error) {
        std::printf("error %s\n", error.c_str());
        return 1;
    };
    ServerProcess server;
    if (!server.error.empty()) return fail(server.error);
    const devserver::TokenIssuer tokens(kSecret);
    const bool verbose = std::getenv("PELORIX_MEMORY_BENCH_VERBOSE") != nullptr;  // prints every reading
    for (int i = 0; i < kWarmUpCycles; ++i) {
        if (auto error = cycle(server.url, tokens, "warm-up-" + std::to_string(i), publish); !error.empty()) {
            return fail(error);
        }
    }
    // After every cycle the memory is read once the queues are idle; each block of cycles keeps the
    // lowest reading. What a block's last call still has in flight (libwebrtc tears its threads and
    // their buffers down after the call has ended) lifts single readings by megabytes at random, but
    // not the floor, which rises only with what every call leaves behind.
    std::vector<double> at, resident, anonymous, heap;
    ProcessSample floor;
    double callSeconds = 0;
    for (int index = 1; index <= kCycles; ++index) {
        const auto started = std::chrono::steady_clock::now();
        if (auto error = cycle(server.url, tokens, "cycle-" + std::to_string(index), publish); !error.empty()) {
            return fail(error);
        }
        callSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        settle();
        const ProcessSample m = sampleProcess();
        if (verbose) std::fprintf(stderr, "cycle %d rss %ld anon %ld heap %ld\n", index, m.resident, m.anonymous, m.heap);
        const bool first = (index - 1) % kBlock == 0;
        floor.resident = first ? m.resident : std::min(floor.resident, m.resident);
        floor.anonymous = first ? m.anonymous : std::min(floor.anonymous, m.anonymous);
        floor.heap = first ? m.heap : std::min(floor.heap, m.heap);
        if (index % kBlock == 0) {
            at.push_back(index - kBlock / 2.0);
            resident.push_back(static_cast<double>(floor.resident));
            anonymous.push_back(static_cast<double>(floor.anonymous));
            heap.push_back(static_cast<double>(floor.heap));
        }
    }
    server.process->signal(SIGTERM);
    server.process->waitForExit(kBound);
    std::printf("memory %.6f %.1f %.1f %.1f\n", callSeconds / kCycles, growthPerCycle(at, resident),
                growthPerCycle(at, anonymous), growthPerCycle(at, heap));
    return 0;
}

// A stayer's memory over sessions that come and go: one room (the stayer) stays in the call while
// 300 short sessions, one after another, join, publish their camera and microphone for a second
// and leave. The sessions run in a process of their own (this binary again), so the reading is the
// stayer's alone, as a host process that stays in a call sees it. Nothing here trims the heap: the
// reading is what the process holds by itself. After every 10th session the visiting process
// pauses; the stayer's reading for that session is its lowest resident set during the pause, once
// the session's participant has gone from its room.
// Counters: "rss_after_10_mb", "rss_after_300_mb" and "rss_growth_pct" (from the first to the
// second). Goal: rss_growth_pct under 10. PELORIX_MEMORY_BENCH_SESSIONS sets another count of
// sessions (for a quicker look; the goal is for 300).
constexpr const char* kSessionsVariable = "PELORIX_MEMORY_BENCH_SESSIONS";
constexpr const char* kUrlVariable = "PELORIX_MEMORY_BENCH_URL";
constexpr int kFirstReading = 10;
constexpr auto kVisitorPause = std::chrono::seconds(3);  // after every 10th session
constexpr auto kVisitorHold = std::chrono::seconds(1);   // published, before leaving

int sessionsToRun() {
    const char* text = std::getenv(kSessionsVariable);
    const int sessions = text ? std::atoi(text) : 300;
    return std::max(sessions, kFirstReading);
}

// The visiting process: `sessions` short sessions one after another, each line "left <n>" once the
// n-th has disconnected; a pause after every 10th.
int visit(const std::string& url, int sessions) {
    const devserver::TokenIssuer tokens(kSecret);
    for (int index = 1; index <= sessions; ++index) {
        const std::string identity = "visitor-" + std::to_string(index);
        auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
        configuration->iceServers.clear();
        auto room = sdk::Room::make(nullptr, sdk::ConnectOptions(true, configuration));
        std::string error;
        try {
            room->connect(url, tokens.issue(identity, identity, "memory")).wait(kBound);
            auto local = room->localParticipant();
            if (!local) throw std::runtime_error("no local participant");
            if (!local->setCamera(true).wait(kBound)) throw std::runtime_error("camera not published");
            if (!local->setMicrophone(true).wait(kBound)) throw std::runtime_error("microphone not published");
            std::this_thread::sleep_for(kVisitorHold);  // the stayer receives it meanwhile
        } catch (...) {
            error = identity + ": " + sdk::errorDescription(std::current_exception());
        }
        try {
            room->disconnect().wait(kBound);
        } catch (...) {
            if (error.empty()) error = identity + ": disconnect did not finish";
        }
        room.reset();
        if (!error.empty()) {
            std::printf("error %s\n", error.c_str());
            return 1;
        }
        std::printf("left %d\n", index);
        std::fflush(stdout);
        if (index % kFirstReading == 0) std::this_thread::sleep_for(kVisitorPause);
    }
    return 0;
}

// The staying process; prints "stayer <rss after 10> <rss after all>" (bytes) or "error <text>".
int stay() {
    const auto fail = [](const std::string& error) {
        std::printf("error %s\n", error.c_str());
        return 1;
    };
    const int sessions = sessionsToRun();
    ServerProcess server;
    if (!server.error.empty()) return fail(server.error);
    const devserver::TokenIssuer tokens(kSecret);
    const bool verbose = std::getenv("PELORIX_MEMORY_BENCH_VERBOSE") != nullptr;
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    auto room = sdk::Room::make(nullptr, sdk::ConnectOptions(true, configuration));
    try {
        room->connect(server.url, tokens.issue("stayer", "stayer", "memory")).wait(kBound);
    } catch (...) {
        return fail("stayer: " + sdk::errorDescription(std::current_exception()));
    }
    std::unique_ptr<testing::ChildProcess> visitors;
    try {
        visitors = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/proc/self/exe"},
            std::map<std::string, std::string>{{kMeasureVariable, "visitors"},
                                               {kUrlVariable, server.url},
                                               {kSessionsVariable, std::to_string(sessions)}});
    } catch (const std::exception& e) {
        return fail(std::string("the visiting process did not start: ") + e.what());
    }
    long first = 0;
    long last = 0;
    size_t from = 0;
    for (int index = kFirstReading; index <= sessions; index += kFirstReading) {
        const std::string left = "left " + std::to_string(index);
        auto line = visitors->waitForLine([&](const std::string& l) { return l == left || l.rfind("error ", 0) == 0; },
                                          kFirstReading * 4 * kBound, from);
        if (!line || *line != left) return fail("visitors: " + (line ? *line : "no line:\n" + visitors->transcript()));
        from = visitors->outputLines().size();
        // The pause: the session's participant leaves the stayer's room, then the lowest reading.
        const auto pauseEnd = std::chrono::steady_clock::now() + kVisitorPause;
        long lowest = 0;
        while (std::chrono::steady_clock::now() < pauseEnd) {
            if (room->remoteParticipants().empty()) {
                const long resident = sampleProcess().resident;
                lowest = lowest == 0 ? resident : std::min(lowest, resident);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (lowest == 0) lowest = sampleProcess().resident;  // a participant still listed all through the pause
        if (verbose) std::fprintf(stderr, "sessions %d rss %ld\n", index, lowest);
        if (index == kFirstReading) first = lowest;
        last = lowest;
    }
    visitors->waitForExit(kBound);
    try {
        room->disconnect().wait(kBound);
    } catch (...) {
    }
    server.process->signal(SIGTERM);
    server.process->waitForExit(kBound);
    std::printf("stayer %ld %ld\n", first, last);
    return 0;
}

void BM_StayerMemoryOverSessions(benchmark::State& state) {
    const int sessions = sessionsToRun();
    for (auto _ : state) {
        std::map<std::string, std::string> environment{{kMeasureVariable, "stayer"}};
        for (const char* name : {"PELORIX_MEMORY_BENCH_VERBOSE", kSessionsVariable}) {
            if (const char* value = std::getenv(name)) environment[name] = value;
        }
        const auto started = std::chrono::steady_clock::now();
        auto result = bench::runMeasuringProcess(state, environment, "stayer", sessions * 4 * kBound);
        if (!result) return;
        double first = 0, last = 0;
        if (std::sscanf(result->c_str(), "%lf %lf", &first, &last) != 2 || first <= 0) {
            state.SkipWithError(("unreadable result: " + *result).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.counters["rss_after_10_mb"] = first / (1024 * 1024);
        state.counters["rss_after_" + std::to_string(sessions) + "_mb"] = last / (1024 * 1024);
        state.counters["rss_growth_pct"] = (last - first) / first * 100;
    }
}

// state.range(0): 1 to publish in each cycle, 0 to connect and disconnect only (which shows how much of
// the growth the publishing adds). The cycles run in a fresh process (this binary again, told by
// kMeasureVariable what to measure): memory that the benchmarks run before in this process are still
// giving back, and the malloc arenas their threads made, would otherwise move the figure by far more
// than a call leaves behind.
void memoryPerCall(benchmark::State& state) {
    const bool publish = state.range(0) != 0;
    for (auto _ : state) {
        std::map<std::string, std::string> environment{{kMeasureVariable, publish ? "publish" : "connect"}};
        if (const char* verbose = std::getenv("PELORIX_MEMORY_BENCH_VERBOSE")) {
            environment["PELORIX_MEMORY_BENCH_VERBOSE"] = verbose;
        }
        auto result = bench::runMeasuringProcess(state, environment, "memory", kCycles * kBound);
        if (!result) return;
        double seconds = 0, rss = 0, anon = 0, heap = 0;
        if (std::sscanf(result->c_str(), "%lf %lf %lf %lf", &seconds, &rss, &anon, &heap) != 4) {
            state.SkipWithError(("unreadable result: " + *result).c_str());
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["rss_per_cycle"] = rss;
        state.counters["anon_per_cycle"] = anon;
        state.counters["heap_per_cycle"] = heap;
    }
}
void BM_MemoryPerCall(benchmark::State& state) { memoryPerCall(state); }
void BM_MemoryPerCallWithoutPublishing(benchmark::State& state) { memoryPerCall(state); }

}  // namespace

// The process that measures: set when this binary is started again by memoryPerCall().
int runMemoryMeasure() {
    const char* what = std::getenv(kMeasureVariable);
    if (!what) return -1;
    if (std::string(what) == "stayer") return stay();
    if (std::string(what) == "visitors") {
        const char* url = std::getenv(kUrlVariable);
        return url ? visit(url, sessionsToRun()) : 2;
    }
    return measure(std::string(what) == "publish");
}

void registerMemoryBenchmarks() {
    benchmark::RegisterBenchmark("BM_MemoryPerCall", BM_MemoryPerCall)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_StayerMemoryOverSessions", BM_StayerMemoryOverSessions)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_MemoryPerCallWithoutPublishing", BM_MemoryPerCallWithoutPublishing)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
}
