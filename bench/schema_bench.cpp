// Costs of the schema layer beside the stock protobuf runtime on the same messages: a JoinResponse
// with 50 participants of 3 tracks each, and a SignalResponse carrying a 5 kB SDP offer.
//
// Each BM_Floor_Schema* row is the stock runtime's way, the floor of the BM_Schema* row of the same
// name. Encoding is the generated writer itself (our only change there is a numeric zero test for
// float fields), so it has no floor of its own: the encode rows are the reference that decode, copy
// and compare rows sit beside; hashing has no stock counterpart.

#include <algorithm>
#include <chrono>
#include <vector>
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Protos/MessageEquality.h"
#include "Pelorix/Protos/SharedMessage.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace {

using namespace pelorix;

void fillTrack(TrackInfo& t, int p, int i) {
  t.set_sid("TR_" + std::to_string(p) + "_" + std::to_string(i));
  t.set_name(i == 0 ? "microphone" : i == 1 ? "camera" : "screen");
  t.set_type(i == 0 ? AUDIO : VIDEO);
  t.set_source(i == 0 ? MICROPHONE : i == 1 ? CAMERA : SCREEN_SHARE);
  t.set_mime_type(i == 0 ? "audio/opus" : "video/VP8");
  t.set_mid(std::to_string(i));
  if (i != 0) {
    t.set_width(1280);
    t.set_height(720);
    t.set_simulcast(true);
    const VideoQuality qualities[] = {LOW, MEDIUM, HIGH};
    for (int q = 0; q < 3; ++q) {
      auto* layer = t.add_layers();
      layer->set_quality(qualities[q]);
      layer->set_width(320u << q);
      layer->set_height(180u << q);
      layer->set_bitrate(150000u << q);
    }
  }
}

JoinResponse makeJoin() {
  JoinResponse join;
  auto* room = join.mutable_room();
  room->set_sid("RM_bench");
  room->set_name("benchmark room");
  room->set_creation_time(1700000000);
  room->set_metadata(R"({"topic":"weekly"})");
  room->add_enabled_codecs()->set_mime("video/VP8");
  room->add_enabled_codecs()->set_mime("audio/opus");
  for (int p = 0; p <= 50; ++p) {
    ParticipantInfo* info = p == 0 ? join.mutable_participant() : join.add_other_participants();
    info->set_sid("PA_" + std::to_string(p));
    info->set_identity("user-" + std::to_string(p));
    info->set_name("User " + std::to_string(p));
    info->set_state(ParticipantInfo::ACTIVE);
    info->set_joined_at(1700000000 + p);
    info->set_version(3);
    info->mutable_permission()->set_can_subscribe(true);
    info->mutable_permission()->set_can_publish(true);
    info->mutable_permission()->set_can_publish_data(true);
    if (p != 0) {
      for (int i = 0; i < 3; ++i) fillTrack(*info->add_tracks(), p, i);
    }
  }
  join.set_server_version("1.4.2");
  auto* ice = join.add_ice_servers();
  ice->add_urls("turn:127.0.0.1:3478?transport=udp");
  ice->set_username("bench");
  ice->set_credential("secret");
  join.mutable_client_configuration()->set_force_relay(DISABLED);
  join.set_server_region("local");
  join.set_ping_timeout(15);
  join.set_ping_interval(5);
  join.mutable_server_info()->set_version("1.4.2");
  return join;
}

SignalResponse makeOffer() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (sdp.size() < 5000) {
    sdp += "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\n";
  }
  sdp.resize(5000);
  SignalResponse response;
  response.mutable_offer()->set_type("offer");
  response.mutable_offer()->set_sdp(sdp);
  return response;
}

SignalResponse joinResponse() {
  SignalResponse r;
  *r.mutable_join() = makeJoin();
  return r;
}

template <class M>
const M& sample();
template <>
const SignalResponse& sample<SignalResponse>() {
  static const SignalResponse m = makeOffer();
  return m;
}
const SignalResponse& joinSample() {
  static const SignalResponse m = joinResponse();
  return m;
}

const SignalResponse& pick(int which) { return which == 0 ? joinSample() : sample<SignalResponse>(); }
const char* label(int which) { return which == 0 ? "join50x3" : "offer5kB"; }

void BM_SchemaEncode(benchmark::State& state) {
  const auto& m = pick(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(label(state.range(0)));
  state.SetBytesProcessed(state.iterations() * m.ByteSizeLong());
}

// Runs the floor's step and ours alternately, one of each per iteration (which goes first
// alternates too), and reports the time of the one the benchmark is about. The counter "vs_floor" is
// the median over the iterations of ours against the floor: both measured in the same moments, so
// that a shared machine's load, which moved separate runs of the same library call from 0.6x to 1.7x
// of each other, falls on both alike, and the median leaves out the iterations a preemption hit.
template <class Floor, class Ours>
void alternate(benchmark::State& state, bool timeOurs, Floor&& floor, Ours&& ours) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  std::vector<double> ratios;
  ratios.reserve(1 << 16);
  bool floorFirst = true;
  for (auto _ : state) {
    double f, o;
    const auto a = Clock::now();
    if (floorFirst) floor(); else ours();
    const auto b = Clock::now();
    if (floorFirst) ours(); else floor();
    const auto c = Clock::now();
    f = floorFirst ? seconds(a, b) : seconds(b, c);
    o = floorFirst ? seconds(b, c) : seconds(a, b);
    floorFirst = !floorFirst;
    if (f > 0) ratios.push_back(o / f);
    state.SetIterationTime(timeOurs ? o : f);
  }
  if (!ratios.empty()) {
    auto middle = ratios.begin() + ratios.size() / 2;
    std::nth_element(ratios.begin(), middle, ratios.end());
    state.counters["vs_floor"] = *middle;
  }
  state.SetLabel(label(state.range(0)));
}

void decodePair(benchmark::State& state, bool timeOurs) {
  const std::string bytes = pick(state.range(0)).SerializeAsString();
  alternate(
      state, timeOurs,
      [&] {
        SignalResponse r;
        benchmark::DoNotOptimize(r.ParseFromString(bytes));
        benchmark::DoNotOptimize(&r);
      },
      [&] {
        auto r = decodeBinary<SignalResponse>(bytes);
        benchmark::DoNotOptimize(r.has_value());
        benchmark::DoNotOptimize(&r);
      });
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
void BM_Floor_SchemaDecode(benchmark::State& state) { decodePair(state, false); }
void BM_SchemaDecode(benchmark::State& state) { decodePair(state, true); }

void decodeJsonPair(benchmark::State& state, bool timeOurs) {
  const std::string json = encodeJson(pick(state.range(0)));
  alternate(
      state, timeOurs,
      [&] {
        SignalResponse r;
        benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(json, &r).ok());
      },
      [&] {
        auto r = decodeJson<SignalResponse>(json);
        benchmark::DoNotOptimize(r.has_value());
      });
  state.SetBytesProcessed(state.iterations() * json.size());
}
void BM_Floor_SchemaDecodeJson(benchmark::State& state) { decodeJsonPair(state, false); }
void BM_SchemaDecodeJson(benchmark::State& state) { decodeJsonPair(state, true); }

void equalPair(benchmark::State& state, bool timeOurs) {
  const auto& a = pick(state.range(0));
  const SignalResponse b = a;
  alternate(
      state, timeOurs, [&] { benchmark::DoNotOptimize(google::protobuf::util::MessageDifferencer::Equals(a, b)); },
      [&] { benchmark::DoNotOptimize(messagesEqual(a, b)); });
}
void BM_Floor_SchemaEqual(benchmark::State& state) { equalPair(state, false); }
void BM_SchemaEqual(benchmark::State& state) { equalPair(state, true); }

void BM_SchemaHash(benchmark::State& state) {
  const auto& a = pick(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(messageHash(a));
  state.SetLabel(label(state.range(0)));
}

void BM_Floor_SchemaCopyJoin(benchmark::State& state) {
  const JoinResponse join = makeJoin();
  for (auto _ : state) {
    JoinResponse copy = join;
    benchmark::DoNotOptimize(&copy);
  }
}

void BM_SchemaCopyJoin(benchmark::State& state) {
  const SharedJoinResponse join(makeJoin());
  for (auto _ : state) {
    SharedJoinResponse copy = join;
    benchmark::DoNotOptimize(&copy);
  }
}

}  // namespace

BENCHMARK(BM_SchemaEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_Floor_SchemaDecode)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_SchemaDecode)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_Floor_SchemaDecodeJson)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_SchemaDecodeJson)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_Floor_SchemaEqual)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_SchemaEqual)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_SchemaHash)->Arg(0)->Arg(1);
BENCHMARK(BM_Floor_SchemaCopyJoin);
BENCHMARK(BM_SchemaCopyJoin);
