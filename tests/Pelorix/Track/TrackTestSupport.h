#pragma once
// Recorders for track and capturer tests: observers that record their calls, a renderer that
// records frame sizes and the mean luma of the last frame, and a bounded wait on them.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Protocols/TrackDelegate.h"
#include "Pelorix/Protocols/VideoCapturerDelegate.h"
#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"
#include "support/EventLog.h"

namespace pelorix::sdk::testing {

// A record of calls with bounded waits.
template <class Event>
using Recording = pelorix::testing::EventLog<Event>;

struct TrackEvent {
    std::string name;  // "dimensions", "muted", "stats"
    std::optional<Dimensions> dimensions;
    bool muted = false;
    bool shouldSendSignal = false;
    bool operator==(const TrackEvent&) const = default;
};

class RecordingTrackDelegate : public TrackDelegate, public Recording<TrackEvent> {
public:
    void trackDidUpdateDimensions(VideoTrack&, const std::optional<Dimensions>& d) override {
        record({"dimensions", d});
    }
    void trackDidUpdateMuted(Track&, bool muted, bool shouldSendSignal) override {
        record({"muted", std::nullopt, muted, shouldSendSignal});
    }
    void trackDidUpdateStats(Track&, const TrackStats&) override { record({"stats"}); }
};

struct CapturerEvent {
    std::string name;  // "dimensions" or "state"
    std::optional<Dimensions> dimensions;
    VideoCapturerState state = VideoCapturerState::stopped;
    bool operator==(const CapturerEvent&) const = default;
};

class RecordingCapturerDelegate : public VideoCapturerDelegate, public Recording<CapturerEvent> {
public:
    void capturerDidUpdateDimensions(VideoCapturer&, const std::optional<Dimensions>& d) override {
        record({"dimensions", d});
    }
    void capturerDidUpdateState(VideoCapturer&, VideoCapturerState s) override { record({"state", std::nullopt, s}); }
};

struct RenderedFrame {
    int width = 0;
    int height = 0;
    double meanY = 0;
    platform::webrtc::RTCVideoRotation rotation = platform::webrtc::RTCVideoRotation::rotation0;
};

// Records every frame it renders (size and mean luma).
class RecordingRenderer : public VideoRenderer, public Recording<RenderedFrame> {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {}; }
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame || !frame->buffer()) return;
        auto i420 = frame->buffer()->toI420();
        double sum = 0;
        for (int y = 0; y < i420->height(); ++y) {
            for (int x = 0; x < i420->width(); ++x) sum += i420->dataY()[y * i420->strideY() + x];
        }
        record({frame->width(), frame->height(), sum / (double(i420->width()) * i420->height()), frame->rotation()});
    }
};

}  // namespace pelorix::sdk::testing
