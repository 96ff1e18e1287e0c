// Time to first frame: from a connected room's publish of a running camera track to the first frame
// rendered at another room's renderer, through the development server on loopback. The floor is the
// same with two bare libwebrtc peer connections (connected first, as the rooms are, though a room's
// publisher connection comes up only with its first publish while the server's subscriber connection
// is the primary one) and a track of a bare source fed the camera's own picture (the synthetic scene,
// NV12 1280x720, 30 per second: the same content costs the same key frame), added to one and
// renegotiated directly, timed to the first frame at the other's sink. Each iteration is a fresh pair of rooms (or connections);
// everything but the publish and the wait for the frame is outside the timed region. Five
// repetitions of five rounds: the table judges the median. Goal: within 1.3x of the floor.
//
// The room publishes the camera in simulcast layers; its full layer starts only once the publisher's
// bandwidth estimate allows, and until then the server forwards the best smaller layer that flows
// (as a forwarding server does): the counter first_width says which layer the first frame was.
// With PELORIX_BENCH_TRACE set, each step of a round (publish, add-track answer, offers and answers,
// connection states on both sides, the server's first forwarded frame, the first rendered frame) is
// in the stamped debug log on standard error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "bench/native/NativeBaseline.h"
#include "devserver/DevServer.h"
#include "platform/logging/Logging.h"

namespace {

using namespace pelorix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kBound = 20.0;
constexpr auto kBoundMs = std::chrono::milliseconds(20'000);

// Marks a round's steps in the debug log (shown with PELORIX_BENCH_TRACE, bench/main.cpp).
void mark(const std::string& message) {
    static const platform::logging::Logger logger("first-frame");
    logger.log(platform::logging::Level::debug, message, "FirstFrameBench", __FILE__, "mark", __LINE__);
}

// Notes the time of the first frame it is given.
class FirstFrameRenderer : public sdk::VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {1280, 720}; }
    void setSize(platform::webrtc::RTCSize) override {}
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame) return;
        std::lock_guard lock(mutex_);
        if (!first_) {
            first_ = Clock::now();
            firstWidth_ = frame->width();
            mark("first frame rendered, " + std::to_string(frame->width()) + "x" + std::to_string(frame->height()));
        }
        cv_.notify_all();
    }
    std::optional<Clock::time_point> waitForFirst(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound, [&] { return first_.has_value(); });
        return first_;
    }

    // The width of the first frame (the server may first forward a smaller simulcast layer while
    // the full one starts).
    int firstWidth() {
        std::lock_guard lock(mutex_);
        return firstWidth_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> first_;
    int firstWidth_ = 0;
};

// Attaches the renderer to the first video track the viewer subscribes to, as soon as it is.
class AttachingDelegate : public sdk::RoomDelegate {
public:
    explicit AttachingDelegate(std::shared_ptr<FirstFrameRenderer> renderer) : renderer_(std::move(renderer)) {}
    void roomParticipantDidSubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                                const std::shared_ptr<sdk::RemoteTrackPublication>&,
                                                const std::shared_ptr<sdk::Track>& track) override {
        mark("viewer subscribed");
        if (auto video = std::dynamic_pointer_cast<sdk::RemoteVideoTrack>(track)) video->add(renderer_);
    }

private:
    std::shared_ptr<FirstFrameRenderer> renderer_;
};

std::shared_ptr<platform::webrtc::RTCConfiguration> loopbackConfiguration() {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    return configuration;
}

// One round: two fresh rooms connect; the clock runs from the publish of the publisher's started
// camera to the first frame at the viewer's renderer. The time, or what failed.
std::string roomRound(devserver::DevServer& server, int round, std::chrono::microseconds& elapsed, int& firstWidth) {
    const sdk::ConnectOptions options(true, loopbackConfiguration());
    const std::string room = "first-frame-" + std::to_string(round);
    auto renderer = std::make_shared<FirstFrameRenderer>();
    auto delegate = std::make_shared<AttachingDelegate>(renderer);
    auto publisher = sdk::Room::make(nullptr, options);
    auto viewer = sdk::Room::make(delegate, options);
    std::string error;
    try {
        publisher->connect(server.url(), server.tokens().issue("publisher", "publisher", room)).wait(kBound);
        viewer->connect(server.url(), server.tokens().issue("viewer", "viewer", room)).wait(kBound);
        auto camera = sdk::LocalVideoTrack::createCameraTrack();
        camera->start().wait(kBound);
        const auto start = Clock::now();
        mark("publish " + room);
        publisher->localParticipant()->publishVideoTrack(camera).wait(kBound);
        mark("published");
        auto first = renderer->waitForFirst(kBoundMs);
        if (first) {
            elapsed = std::chrono::duration_cast<std::chrono::microseconds>(*first - start);
            firstWidth = renderer->firstWidth();
        } else {
            error = "no frame at the viewer";
        }
    } catch (...) {
        error = "round failed: " + sdk::errorDescription(std::current_exception());
    }
    for (auto& r : {publisher, viewer}) {
        try {
            r->disconnect().wait(kBound);
        } catch (...) {
        }
    }
    return error;
}

void BM_FirstFrame(benchmark::State& state) {
    devserver::DevServerSettings settings;
    settings.tokenSecret = "first-frame-bench";
    devserver::DevServer server(settings);
    server.start();
    std::chrono::microseconds elapsed{};
    int round = 0, firstWidth = 0;
    double widths = 0;
    // One untimed round: the process's factory and the server's are made on first use.
    std::string error = roomRound(server, round++, elapsed, firstWidth);
    if (!error.empty()) state.SkipWithError(error.c_str());
    for (auto _ : state) {
        error = roomRound(server, round++, elapsed, firstWidth);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        widths += firstWidth;
    }
    // The mean width of the first frames (1280: the full layer; 640 or 320: a smaller one stood in).
    state.counters["first_width"] = widths / std::max<int64_t>(1, state.iterations());
    server.stop();
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Repetitions(5);

void BM_Floor_FirstFrame(benchmark::State& state) {
    auto& factory = sdk::WebRTCFactory::peerConnectionFactory();
    if (!platform::webrtc::baseline::nativeFirstFrame(factory, kBoundMs)) state.SkipWithError("no frame (warm-up)");
    for (auto _ : state) {
        auto elapsed = platform::webrtc::baseline::nativeFirstFrame(factory, kBoundMs);
        if (!elapsed) {
            state.SkipWithError("no frame at the sink");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*elapsed).count());
    }
}
BENCHMARK(BM_Floor_FirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Repetitions(5);

}  // namespace
