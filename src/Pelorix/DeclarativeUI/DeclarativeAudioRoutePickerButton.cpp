/*
 * Builds a route picker view with video device priority switched off and hands it to the framework
 * for display.
 */
#include "Pelorix/DeclarativeUI/DeclarativeAudioRoutePickerButton.h"

namespace pelorix::sdk {

std::shared_ptr<platform::avkit::AVRoutePickerView> DeclarativeAudioRoutePickerButton::makeView(Context&) {
    auto picker = std::make_shared<platform::avkit::AVRoutePickerView>();
    picker->setPrioritizesVideoDevices(false);
    return picker;
}

}  // namespace pelorix::sdk
