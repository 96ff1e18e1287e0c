#pragma once
// Carries a video view's rendering flag into a binding of a declarative host: the callback arrives
// on the view's notification queue and queues an unconditional write of the binding on the main
// queue.

#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Views/VideoViewDelegate.h"
#include "platform/declarativeui/Binding.h"

namespace pelorix::sdk {

class VideoViewDelegateReceiver : public VideoViewDelegate, public Loggable {
public:
    explicit VideoViewDelegateReceiver(platform::declarativeui::Binding<bool> isRendering)
        : isRendering_(std::move(isRendering)) {}

    const platform::declarativeui::Binding<bool>& isRendering() const { return isRendering_; }

    void videoViewDidUpdateIsRendering(VideoView& videoView, bool isRendering) override;

private:
    platform::declarativeui::Binding<bool> isRendering_;
};

}  // namespace pelorix::sdk
