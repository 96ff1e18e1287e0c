// The screen share's first seconds: a connected room switches its broadcast screen share on (the
// picker's launcher starts the demo's extension process, whose 720 x 1280 moving scene at 15 frames
// per second crosses the app-group socket into the share's track), and another room renders it
// through the development server on loopback. Reported per round, as medians over the rounds:
// `first_frame_ms`, from the switch to the first frame rendered at the viewer, and `fps_first_5s`,
// the frames rendered in the first five seconds after the switch, per second. The iteration time
// is the time to the first frame.
//
// Goals (main.cpp): the share of a 720 x 1280 screen is sent as one stream of the 720p screen-share
// preset, 400 kbit/s at 5 frames per second, so 5 fps is the ceiling at the viewer. A share that
// starts well shows its first frame within 1.5 s and averages at least 2.5 fps over the first
// five seconds (half the ceiling, the start included) on a quiet machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "Pelorix/Types/Errors.h"
#include "demo/broadcast/BroadcastExtensionHost.h"
#include "devserver/DevServer.h"
#include "e2e/demo/BroadcastExtensionTestSupport.h"
#include "platform/foundation/Bundle.h"

namespace {

using namespace pelorix;
using Clock = std::chrono::steady_clock;

constexpr double kBound = 20.0;
constexpr auto kWindow = std::chrono::seconds(5);
constexpr int kRounds = 3;

// Notes when each frame it is given arrives.
class TimingRenderer : public sdk::VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {720, 1280}; }
    void setSize(platform::webrtc::RTCSize) override {}
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame) return;
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

// Attaches the renderer to the first video track the viewer subscribes to, as soon as it is.
class AttachingDelegate : public sdk::RoomDelegate {
public:
    explicit AttachingDelegate(std::shared_ptr<TimingRenderer> renderer) : renderer_(std::move(renderer)) {}
    void roomParticipantDidSubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                                const std::shared_ptr<sdk::RemoteTrackPublication>&,
                                                const std::shared_ptr<sdk::Track>& track) override {
        if (auto video = std::dynamic_pointer_cast<sdk::RemoteVideoTrack>(track)) video->add(renderer_);
    }

private:
    std::shared_ptr<TimingRenderer> renderer_;
};

struct RoundResult {
    double firstFrameMs = 0;
    double fps = 0;
};

// One round with two fresh rooms; what failed, or nothing.
std::string shareRound(devserver::DevServer& server, int round, RoundResult& result) {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    const sdk::ConnectOptions options(true, configuration);
    const std::string room = "share-start-" + std::to_string(round);
    auto renderer = std::make_shared<TimingRenderer>();
    auto delegate = std::make_shared<AttachingDelegate>(renderer);
    auto sharer = sdk::Room::make(nullptr, options,
                                  demo::broadcastExtensionRoomOptions(sdk::RoomOptions(), sdk::Dimensions::h720_169, 15));
    auto viewer = sdk::Room::make(delegate, options);
    std::shared_ptr<demo::BroadcastExtensionLauncher> launcher;
    std::string error;
    try {
        sharer->connect(server.url(), server.tokens().issue("sharer", "sharer", room)).wait(kBound);
        viewer->connect(server.url(), server.tokens().issue("viewer", "viewer", room)).wait(kBound);
        launcher = demo::installBroadcastExtensionLauncher(sharer, testing::broadcastExtensionDirectory());
        const auto start = Clock::now();
        if (!sharer->localParticipant()->setScreenShare(true).wait(kBound)) throw std::runtime_error("no publication");
        // Five seconds from the switch, or until the bound without any frame.
        const auto until = start + kWindow;
        while (Clock::now() < until || (renderer->times().empty() && Clock::now() < start + std::chrono::seconds(20))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto times = renderer->times();
        if (times.empty()) {
            error = "no frame at the viewer";
        } else {
            result.firstFrameMs = std::chrono::duration<double, std::milli>(times.front() - start).count();
            const auto inWindow = std::count_if(times.begin(), times.end(), [&](auto t) { return t < until; });
            result.fps = static_cast<double>(inWindow) / std::chrono::duration<double>(kWindow).count();
        }
    } catch (...) {
        error = "round failed: " + sdk::errorDescription(std::current_exception());
    }
    demo::uninstallBroadcastExtensionLauncher();
    if (launcher) launcher->stop();
    for (auto& r : {sharer, viewer}) {
        try {
            r->disconnect().wait(kBound);
        } catch (...) {
        }
    }
    return error;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ScreenShareStart(benchmark::State& state) {
    pelorix::testing::ScopedRuntimeDirectory runtime;
    devserver::DevServerSettings settings;
    settings.tokenSecret = "share-start-bench";
    devserver::DevServer server(settings);
    server.start();
    int round = 0;
    RoundResult result;
    // One untimed round: the process's factory and the server's are made on first use.
    std::string error = shareRound(server, round++, result);
    if (!error.empty()) state.SkipWithError(error.c_str());
    std::vector<double> firstFrames, rates;
    for (auto _ : state) {
        error = shareRound(server, round++, result);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        firstFrames.push_back(result.firstFrameMs);
        rates.push_back(result.fps);
        state.SetIterationTime(result.firstFrameMs / 1e3);
    }
    server.stop();
    state.counters["first_frame_ms"] = median(firstFrames);
    state.counters["fps_first_5s"] = median(rates);
    auto& bundle = platform::foundation::Bundle::main();
    bundle.setInfoDictionaryValue("RTCAppGroupIdentifier", std::nullopt);
    bundle.setInfoDictionaryValue("RTCScreenSharingExtension", std::nullopt);
}
BENCHMARK(BM_ScreenShareStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

}  // namespace
