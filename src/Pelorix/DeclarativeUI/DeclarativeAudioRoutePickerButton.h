#pragma once
// The system's audio route picker button as a declarative view. It is configured once, when made
// (video devices not preferred); later descriptions change nothing. Main queue, through the
// framework.

#include <memory>

#include "Pelorix/DeclarativeUI/NativeViewRepresentable.h"
#include "platform/avkit/AVRoutePickerView.h"

namespace pelorix::sdk {

class DeclarativeAudioRoutePickerButton
    : public NativeViewRepresentable<DeclarativeAudioRoutePickerButton, platform::avkit::AVRoutePickerView> {
public:
    DeclarativeAudioRoutePickerButton() = default;

    std::shared_ptr<platform::avkit::AVRoutePickerView> makeView(Context& context);
    void updateView(platform::avkit::AVRoutePickerView& view, Context& context) {}
    static void dismantleView(platform::avkit::AVRoutePickerView& view, platform::declarativeui::Coordinator& coordinator) {}
};

}  // namespace pelorix::sdk
