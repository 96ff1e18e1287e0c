// Memory over repeated calls: 100 cycles of a fresh room connecting to the development server, publishing
// its camera and microphone and disconnecting, with the server in a process of its own (the `devserver`
// binary), so that only the client's memory is measured. Warm-up cycles run first (libwebrtc's one-time
// caches, the malloc arenas of its threads); the resident set size is then read before and after the 100
// cycles, each time after the queues have gone idle and malloc_trim() has returned free pages.
// Counters: the growth per cycle of the resident set ("rss_per_cycle", bytes) and of the bytes malloc
// has handed out ("heap_per_cycle", bytes; exact, so it shows a leak that the page-sized resident figure
// blurs). Goal: rss_per_cycle under 10 KB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/AccessToken.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/ChildProcess.h"

namespace {

using namespace pelorix;

constexpr double kBound = 20.0;
constexpr int kWarmUpCycles = 20;
constexpr int kCycles = 100;
constexpr const char* kSecret = "memory-bench";

// Resident set size in bytes.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes handed out by malloc and not freed, over all arenas.
long heapBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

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

// state.range(0): 1 to publish in each cycle, 0 to connect and disconnect only (which shows how much of
// the growth the publishing adds).
void memoryPerCall(benchmark::State& state) {
    const bool publish = state.range(0) != 0;
    ServerProcess server;
    if (!server.error.empty()) {
        state.SkipWithError(server.error.c_str());
        return;
    }
    const devserver::TokenIssuer tokens(kSecret);
    for (int i = 0; i < kWarmUpCycles; ++i) {
        if (auto error = cycle(server.url, tokens, "warm-up-" + std::to_string(i), publish); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    settle();
    const long residentBefore = residentBytes();
    const long heapBefore = heapBytes();
    int index = 0;
    for (auto _ : state) {
        if (auto error = cycle(server.url, tokens, "cycle-" + std::to_string(++index), publish); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    settle();  // after the loop: outside the timed region
    const double cycles = static_cast<double>(state.iterations());
    state.counters["rss_per_cycle"] = static_cast<double>(residentBytes() - residentBefore) / cycles;
    state.counters["heap_per_cycle"] = static_cast<double>(heapBytes() - heapBefore) / cycles;
    server.process->signal(SIGTERM);
    server.process->waitForExit(kBound);
}
void BM_MemoryPerCall(benchmark::State& state) { memoryPerCall(state); }
void BM_MemoryPerCallWithoutPublishing(benchmark::State& state) { memoryPerCall(state); }
BENCHMARK(BM_MemoryPerCall)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kCycles);
BENCHMARK(BM_MemoryPerCallWithoutPublishing)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kCycles);

}  // namespace
