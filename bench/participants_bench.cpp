// Building participants and publications: a join response with N remote participants (3 tracks
// each) applied by the room, then 1,000 participant updates (each applies one participant's
// info again and flips one track's mute flag, so every update does the same work). The counters
// give the time per participant and per update, which should read about the same for 50 and 500.
//
// The floor of the join reads the same response into plain data: a map of participants by sid,
// each with its identity, name, metadata, join time, permissions, its whole info and a map of its
// tracks by sid (each with the track's info), the copies the room's objects hold.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <memory>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "bench/ProcessMemory.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/HostileSignalServer.h"

using pelorix::sdk::RoomInternals;

namespace {

using namespace pelorix;

ParticipantInfo participant(int index, bool muted, int tracks = 3) {
    ParticipantInfo info;
    info.set_sid("PA_" + std::to_string(index));
    info.set_identity("user-" + std::to_string(index));
    info.set_name("User " + std::to_string(index));
    info.set_state(ParticipantInfo::ACTIVE);
    const TrackType types[] = {VIDEO, AUDIO, VIDEO};
    const TrackSource sources[] = {CAMERA, MICROPHONE, SCREEN_SHARE};
    for (int t = 0; t < tracks; ++t) {
        auto* track = info.add_tracks();
        track->set_sid("TR_" + std::to_string(index) + "_" + std::to_string(t));
        track->set_type(types[t]);
        track->set_source(sources[t]);
        track->set_width(1280);
        track->set_height(720);
        track->set_muted(t == 1 && muted);
    }
    return info;
}

JoinResponse joinWith(int count, int tracks = 3) {
    JoinResponse join;
    join.mutable_participant()->set_sid("PA_local");
    for (int i = 0; i < count; ++i) *join.add_other_participants() = participant(i, false, tracks);
    return join;
}

// The join response processed into participants and publications; the per-participant counter
// divides by N. Between rounds the room is cleaned up and every queue is let run dry, so that the
// tear-down of one round (it ends on the queues' threads) does not run beside the next round's join.
void BM_JoinResponseParticipants(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto join = joinWith(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto room = sdk::Room::make();
        auto signal = RoomInternals::engine(*room)->signalClient();
        state.ResumeTiming();
        RoomInternals::signalClientDelegate(*room).signalClient(*signal, join);
        benchmark::DoNotOptimize(room->remoteParticipants().size());
        state.PauseTiming();
        room->cleanUp(std::nullopt, false).wait(30);
        signal.reset();
        room.reset();
        if (!platform::dispatch::DispatchQueue::waitUntilIdle(30)) {
            state.SkipWithError("the queues did not run dry after a round");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["per_participant"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JoinResponseParticipants)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

struct PlainTrack {
    TrackInfo info;
    std::string name, mimeType;
    int type = 0, source = 0;
    bool muted = false, simulcast = false;
    std::optional<std::pair<uint32_t, uint32_t>> dimensions;
};

struct PlainParticipant {
    std::string identity, name;
    std::optional<std::string> metadata;
    int64_t joinedAt = 0;
    bool canSubscribe = false, canPublish = false, canPublishData = false;
    ParticipantInfo info;
    std::map<std::string, PlainTrack> tracks;  // by track sid
};

// The same join response read into plain data, with the same tear-down between rounds (untimed).
void BM_Floor_JoinResponseParticipants(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto join = joinWith(count);
    for (auto _ : state) {
        std::map<std::string, PlainParticipant> participants;
        for (const auto& info : join.other_participants()) {
            auto [it, inserted] = participants.try_emplace(info.sid());
            if (!inserted) continue;
            PlainParticipant& p = it->second;
            p.identity = info.identity();
            p.name = info.name();
            p.metadata = info.metadata();
            p.joinedAt = info.joined_at();
            p.canSubscribe = info.permission().can_subscribe();
            p.canPublish = info.permission().can_publish();
            p.canPublishData = info.permission().can_publish_data();
            p.info = info;
            for (const auto& track : info.tracks()) {
                PlainTrack& t = p.tracks[track.sid()];
                t.info = track;
                t.name = track.name();
                t.mimeType = track.mime_type();
                t.type = track.type();
                t.source = track.source();
                t.muted = track.muted();
                t.simulcast = track.simulcast();
                if (track.width() || track.height()) t.dimensions.emplace(track.width(), track.height());
            }
        }
        benchmark::DoNotOptimize(participants.size());
        state.PauseTiming();
        participants.clear();
        state.ResumeTiming();
    }
    state.counters["per_participant"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Floor_JoinResponseParticipants)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// 1,000 participant updates applied to a room of N remote participants.
void BM_ParticipantUpdates(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto join = joinWith(count);
    std::vector<std::vector<ParticipantInfo>> updates;
    // Every update flips its participant's mute flag, so each one raises the same events whatever N.
    for (int u = 0; u < 1000; ++u) updates.push_back({participant(u % count, (u / count) % 2 == 0)});
    auto room = sdk::Room::make();
    auto signal = RoomInternals::engine(*room)->signalClient();
    RoomInternals::signalClientDelegate(*room).signalClient(*signal, join);
    for (auto _ : state) {
        for (const auto& update : updates) RoomInternals::signalClientDelegate(*room).signalClient(*signal, update);
    }
    state.counters["per_update"] = benchmark::Counter(
        1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    room->cleanUp(std::nullopt, false).wait(30);
}
BENCHMARK(BM_ParticipantUpdates)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Participants joining one by one: a room of N remote participants (from its join response) takes
// 100 more, each named by a participant update of its own, as a server tells a stream of arrivals.
// Between rounds (untimed) the newcomers are taken out of the room's state again, so every round
// joins at N. The counter gives the time per join. Goal: per_join at 5,000 within 1.5 times
// per_join at 50 (a join costs what the newcomer costs, not the room's size).
void BM_ParticipantsJoiningOneByOne(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr int kJoins = 100;
    std::vector<std::vector<ParticipantInfo>> joins;
    for (int i = 0; i < kJoins; ++i) joins.push_back({participant(count + i, false, 2)});
    auto room = sdk::Room::make();
    auto signal = RoomInternals::engine(*room)->signalClient();
    auto& delegate = RoomInternals::signalClientDelegate(*room);
    delegate.signalClient(*signal, joinWith(count));
    for (auto _ : state) {
        for (const auto& update : joins) delegate.signalClient(*signal, update);
        state.PauseTiming();
        RoomInternals::state(*room).mutate([&](sdk::Room::State& s) {
            for (const auto& update : joins) s.remoteParticipants.erase(update.front().sid());
        });
        platform::dispatch::DispatchQueue::waitUntilIdle(30);
        state.ResumeTiming();
    }
    state.counters["per_join"] = benchmark::Counter(
        kJoins, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    room->cleanUp(std::nullopt, false).wait(30);
}
BENCHMARK(BM_ParticipantsJoiningOneByOne)->Arg(50)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The heap a room holds once it has applied a join response of N participants with T tracks
// each, less what the room holds without participants; every queue is let run dry first.
long heapOfJoin(int participants, int tracks) {
    auto join = joinWith(participants, tracks);
    auto heap = [] {
        platform::dispatch::DispatchQueue::waitUntilIdle(30);
        ::malloc_trim(0);
        const struct mallinfo2 info = ::mallinfo2();
        return static_cast<long>(info.uordblks + info.hblkhd);
    };
    auto room = sdk::Room::make();
    auto signal = RoomInternals::engine(*room)->signalClient();
    const long empty = heap();
    RoomInternals::signalClientDelegate(*room).signalClient(*signal, join);
    const long after = heap();
    room->cleanUp(std::nullopt, false).wait(30);
    signal.reset();
    room.reset();
    platform::dispatch::DispatchQueue::waitUntilIdle(30);
    return after - empty;
}

// Memory of remote participants and their publications: a join response of 1,000 participants,
// once without tracks and once with 3 each (a camera, a microphone and a screen share). Counters:
// bytes_per_participant (a remote participant without publications) and bytes_per_publication
// (what the 3,000 publications add, each). Goal: bytes_per_publication at most 3 KB.
void BM_RemoteParticipantMemory(benchmark::State& state) {
    constexpr int kParticipants = 1000;
    constexpr int kTracks = 3;
    long bare = 0;
    long full = 0;
    for (auto _ : state) {
        bare = heapOfJoin(kParticipants, 0);
        full = heapOfJoin(kParticipants, kTracks);
    }
    state.counters["bytes_per_participant"] = static_cast<double>(bare) / kParticipants;
    state.counters["bytes_per_publication"] = static_cast<double>(full - bare) / (kParticipants * kTracks);
}
BENCHMARK(BM_RemoteParticipantMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr const char* kJoinMemoryVariable = "PELORIX_JOIN_MEMORY_MEASURE";
constexpr int kLargeJoinParticipants = 2000;
constexpr int kLargeJoinTracks = 50;

// Hears the room as the demo's observer does: a line of text for every participant that joins
// later (a first connect announces none of those its join response lists), written out (here to
// /dev/null, so the result line stays alone on standard output).
class JoinLines final : public sdk::RoomDelegate {
public:
    JoinLines() : out_(std::fopen("/dev/null", "w")) {}
    ~JoinLines() override {
        if (out_) std::fclose(out_);
    }
    void roomParticipantDidJoin(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& participant) override {
        const std::string line = participant->identity() + " joined";
        if (out_) std::fprintf(out_, "%s\n", line.c_str());
    }

private:
    std::FILE* out_;
};

// The process's own memory for a large join: a room connects to a server that answers with a join
// response of 2,000 participants with 50 tracks each (100,000 remote publications), written to the
// socket as bytes, in a process that has done nothing else (this binary started again). All of the
// path counts: the socket's read, the signalling client's parse, the engine, the room, its events
// and an observer like the demo's, the log. The server offers nothing, so the connect waits for its
// transport; the reading is taken before that wait ends, once every participant has joined and
// every queue is idle. Printed: "join <peak> <resident> <seconds>", the growth of the process's peak
// resident set and of its resident set from before the connect (bytes) and the time the join took,
// or "error <text>".
int measureLargeJoin() {
    const auto fail = [](const std::string& error) {
        std::printf("error %s\n", error.c_str());
        std::fflush(stdout);
        std::_Exit(1);
        return 1;
    };
    SignalResponse response = testing::HostileSignalServer::joinResponse("alice");
    *response.mutable_join()->mutable_other_participants() = joinWith(kLargeJoinParticipants, kLargeJoinTracks).other_participants();
    const std::string bytes = response.SerializeAsString();
    response.Clear();
    testing::HostileSignalServer server([&bytes](testing::HostileSignalServer::Connection& connection) {
        connection.sendFrame(testing::HostileSignalServer::Connection::binary, bytes);
    });
    auto observer = std::make_shared<JoinLines>();
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    auto room = sdk::Room::make(observer, sdk::ConnectOptions(true, configuration));
    platform::dispatch::DispatchQueue::waitUntilIdle(30);
    bench::resetPeak();
    const auto before = bench::sampleProcess();
    const auto started = std::chrono::steady_clock::now();
    auto connected = room->connect(server.url(), "token");
    // Bounded: the connect fails by itself once its transport's limit (10 s) has passed.
    while (room->remoteParticipants().size() < size_t(kLargeJoinParticipants) && connected.isPending()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!platform::dispatch::DispatchQueue::waitUntilIdle(30) || !connected.isPending()) {
        return fail("the join did not end before the connect did (" + std::to_string(room->remoteParticipants().size()) +
                    " participants)");
    }
    const auto after = bench::sampleProcess();
    size_t publications = 0;
    for (const auto& [sid, participant] : room->remoteParticipants()) publications += participant->tracks().size();
    if (publications != size_t(kLargeJoinParticipants) * kLargeJoinTracks) {
        return fail(std::to_string(publications) + " publications after the join");
    }
    std::printf("join %ld %ld %.3f\n", after.peak - before.resident, after.resident - before.resident, seconds);
    std::fflush(stdout);
    std::_Exit(0);  // the room's tear-down is not what is measured
}

// The process's memory per remote publication for a join of 2,000 participants with 50 tracks
// each (see measureLargeJoin()). Counters: "process_peak_per_publication" and
// "process_rss_per_publication" (bytes), and "join_seconds". Goal: both under 3 KB.
void BM_LargeJoinProcessMemory(benchmark::State& state) {
    for (auto _ : state) {
        auto result = bench::runMeasuringProcess(state, {{kJoinMemoryVariable, "1"}}, "join", 300);
        if (!result) return;
        double peak = 0, resident = 0, seconds = 0;
        if (std::sscanf(result->c_str(), "%lf %lf %lf", &peak, &resident, &seconds) != 3) {
            state.SkipWithError(("unreadable result: " + *result).c_str());
            return;
        }
        constexpr double publications = double(kLargeJoinParticipants) * kLargeJoinTracks;
        state.counters["process_peak_per_publication"] = peak / publications;
        state.counters["process_rss_per_publication"] = resident / publications;
        state.counters["join_seconds"] = seconds;
    }
}
BENCHMARK(BM_LargeJoinProcessMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The process that measures a large join: set when this binary is started again by
// BM_LargeJoinProcessMemory.
int runLargeJoinMeasure() { return std::getenv(kJoinMemoryVariable) ? measureLargeJoin() : -1; }
