// Connecting a room to the development server on loopback until it reports connected, beside the
// same exchange done with the bare mechanisms (a Boost.Beast WebSocket, the protobuf messages and two
// libwebrtc peer connections from the same factory, in BareRoomSession) against the same server.
// Each iteration is a fresh room (or bare session) joining as a new participant; the leave and the
// server's end of the session are outside the timed region, and so is one round before the clock
// starts (the processes' factories are made on first use). Five repetitions of ten rounds each: the
// table judges the median of the five. Goal: the room within 1.3x of its floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Support/Utils.h"
#include "Pelorix/Types/Errors.h"
#include "bench/native/BareRoomSession.h"
#include "devserver/DevServer.h"

namespace {

using namespace pelorix;
using namespace std::chrono_literals;

constexpr double kBound = 20.0;
constexpr auto kBoundMs = std::chrono::milliseconds(20'000);
constexpr const char* kRoom = "bench";

// The loopback server of one benchmark run.
std::unique_ptr<devserver::DevServer> startServer() {
    devserver::DevServerSettings settings;
    settings.tokenSecret = "room-connect-bench";
    auto server = std::make_unique<devserver::DevServer>(settings);
    server->start();
    return server;
}

// What a room uses on loopback: the client's default configuration without its ICE servers.
std::shared_ptr<platform::webrtc::RTCConfiguration> loopbackConfiguration() {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    return configuration;
}

// The server's side of the newest session ends (the participant has left the room), so the next
// iteration joins an empty room again.
bool lastSessionEnded(devserver::DevServer& server) {
    auto sessions = server.sessions();
    return sessions.empty() || sessions.back()->waitUntilEnded(kBound);
}

// A fresh room's connect, its leave and the server's end of the session. `ready` runs once the room
// is made (to start the clock), `connected` right after the connect (to stop it). Empty when all went
// well, else what failed.
std::string roomRound(devserver::DevServer& server, const sdk::ConnectOptions& options, const std::string& identity,
                      const std::function<void()>& ready, const std::function<void()>& connected) {
    const auto token = server.tokens().issue(identity, "room", kRoom);
    auto room = sdk::Room::make(nullptr, options);
    ready();
    std::string error;
    try {
        room->connect(server.url(), token).wait(kBound);
        if (!room->connectionState().isConnected()) error = "connect resolved while not connected";
    } catch (...) {
        error = "connect failed: " + sdk::errorDescription(std::current_exception());
    }
    connected();
    try {
        room->disconnect().wait(kBound);
    } catch (...) {
        if (error.empty()) error = "disconnect did not finish";
    }
    room.reset();
    if (error.empty() && !lastSessionEnded(server)) error = "the server kept the session";
    return error;
}


// The same round with the bare session; `ready` runs once the session is made and the URL built (to
// start the clock), `connected` right after the connect.
std::string floorRound(devserver::DevServer& server, const sdk::ConnectOptions& options, const std::string& identity,
                       const std::function<void()>& ready, const std::function<void()>& connected) {
    const auto token = server.tokens().issue(identity, "floor", kRoom);
    // The URL and query the client builds for a first connect.
    const auto url = sdk::Utils::buildUrl(server.url(), token, options, std::nullopt, false, false, false);
    platform::webrtc::baseline::BareRoomSession session(sdk::WebRTCFactory::peerConnectionFactory(),
                                                        *options.rtcConfiguration());
    ready();
    std::string error = url ? session.connect(url->absoluteString(), kBoundMs) : "no URL";
    connected();
    session.leave(kBoundMs);
    if (error.empty() && !lastSessionEnded(server)) error = "the server kept the session";
    return error;
}

using Round = std::string (*)(devserver::DevServer&, const sdk::ConnectOptions&, const std::string&,
                              const std::function<void()>&, const std::function<void()>&);

// Ten timed rounds of `round`, each with an identity of its own, after one untimed round (the
// process's factory and the server's are made on first use).
void runRounds(benchmark::State& state, Round round, const std::string& name) {
    auto server = startServer();
    const sdk::ConnectOptions options(true, loopbackConfiguration());
    std::string error = round(*server, options, name + "-warm-up", [] {}, [] {});
    if (!error.empty()) state.SkipWithError(error.c_str());  // the loop below then does not run
    int index = 0;
    for (auto _ : state) {
        state.PauseTiming();
        error = round(*server, options, name + "-" + std::to_string(++index), [&] { state.ResumeTiming(); },
                      [&] { state.PauseTiming(); });
        state.ResumeTiming();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    server->stop();
}

void BM_RoomConnect(benchmark::State& state) { runRounds(state, roomRound, "room"); }
void BM_Floor_RoomConnect(benchmark::State& state) { runRounds(state, floorRound, "floor"); }
BENCHMARK(BM_RoomConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);
BENCHMARK(BM_Floor_RoomConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

}  // namespace
