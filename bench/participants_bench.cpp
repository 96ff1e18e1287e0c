// Building participants and publications: a join response with N remote participants (3 tracks
// each) applied by the room, then 1,000 participant updates (each applies one participant's
// info again and flips one track's mute flag, so every update does the same work). The counters
// give the time per participant and per update, which should read about the same for 50 and 500.
#include <benchmark/benchmark.h>

#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/RemoteParticipant.h"

namespace {

using namespace pelorix;

ParticipantInfo participant(int index, bool muted) {
    ParticipantInfo info;
    info.set_sid("PA_" + std::to_string(index));
    info.set_identity("user-" + std::to_string(index));
    info.set_name("User " + std::to_string(index));
    info.set_state(ParticipantInfo::ACTIVE);
    const TrackType types[] = {VIDEO, AUDIO, VIDEO};
    const TrackSource sources[] = {CAMERA, MICROPHONE, SCREEN_SHARE};
    for (int t = 0; t < 3; ++t) {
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

JoinResponse joinWith(int count) {
    JoinResponse join;
    join.mutable_participant()->set_sid("PA_local");
    for (int i = 0; i < count; ++i) *join.add_other_participants() = participant(i, false);
    return join;
}

// The join response processed into participants and publications; the per-participant counter
// divides by N.
void BM_JoinResponseParticipants(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto join = joinWith(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto room = sdk::Room::make();
        auto signal = room->engine()->signalClient();
        state.ResumeTiming();
        room->signalClient(*signal, join);
        benchmark::DoNotOptimize(room->remoteParticipants().size());
        state.PauseTiming();
        room->cleanUp(std::nullopt, false).wait(30);
        room.reset();
        state.ResumeTiming();
    }
    state.counters["per_participant"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JoinResponseParticipants)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// 1,000 participant updates applied to a room of N remote participants.
void BM_ParticipantUpdates(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto join = joinWith(count);
    std::vector<std::vector<ParticipantInfo>> updates;
    // Every update flips its participant's mute flag, so each one raises the same events whatever N.
    for (int u = 0; u < 1000; ++u) updates.push_back({participant(u % count, (u / count) % 2 == 0)});
    auto room = sdk::Room::make();
    auto signal = room->engine()->signalClient();
    room->signalClient(*signal, join);
    for (auto _ : state) {
        for (const auto& update : updates) room->signalClient(*signal, update);
    }
    state.counters["per_update"] = benchmark::Counter(
        1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    room->cleanUp(std::nullopt, false).wait(30);
}
BENCHMARK(BM_ParticipantUpdates)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
