#pragma once
// A renderer that counts the frames a video track hands it and remembers the size of the last and
// of the largest. Frames arrive on libwebrtc's render thread; the reads may come from any thread.
// The demo's reception meter uses it, and so do the tests that count what a track renders.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Track/VideoRenderer.h"
#include "Pelorix/Types/Dimensions.h"

namespace pelorix::demo {

class FrameCounter final : public sdk::VideoRenderer {
public:
    // With `adaptiveStream` the renderer takes part in adaptive stream (as a view on screen would).
    explicit FrameCounter(bool adaptiveStream = true) : adaptiveStream_(adaptiveStream) {}

    bool adaptiveStreamIsEnabled() const override { return adaptiveStream_; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {}; }
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame) return;
        std::lock_guard lock(mutex_);
        ++frames_;
        last_ = {frame->width(), frame->height()};
        if (int64_t(last_.width) * last_.height > int64_t(largest_.width) * largest_.height) largest_ = last_;
    }
    long frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The last frame's size; zero before the first frame.
    sdk::Dimensions last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    sdk::Dimensions largest() const {
        std::lock_guard lock(mutex_);
        return largest_;
    }
    // "640x360" (the last frame's), "0x0" before the first frame.
    std::string size() const {
        const auto d = last();
        return std::to_string(d.width) + "x" + std::to_string(d.height);
    }

private:
    const bool adaptiveStream_;
    mutable std::mutex mutex_;
    long frames_ = 0;
    sdk::Dimensions last_ = sdk::Dimensions::zero;
    sdk::Dimensions largest_ = sdk::Dimensions::zero;
};

}  // namespace pelorix::demo
