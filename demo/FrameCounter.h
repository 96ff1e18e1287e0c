#pragma once
// A renderer that counts the frames a remote video track hands it and remembers their size.
// Frames arrive on libwebrtc's render thread; the reads may come from any thread.

#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Views/VideoRenderer.h"

namespace pelorix::demo {

class FrameCounter final : public sdk::VideoRenderer {
public:
    bool adaptiveStreamIsEnabled() const override { return true; }
    platform::webrtc::RTCSize adaptiveStreamSize() const override { return {}; }
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override {
        if (!frame) return;
        std::lock_guard lock(mutex_);
        ++frames_;
        width_ = frame->width();
        height_ = frame->height();
    }
    long frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // "640x360" (the last frame's), "0x0" before the first frame.
    std::string size() const {
        std::lock_guard lock(mutex_);
        return std::to_string(width_) + "x" + std::to_string(height_);
    }

private:
    mutable std::mutex mutex_;
    long frames_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace pelorix::demo
