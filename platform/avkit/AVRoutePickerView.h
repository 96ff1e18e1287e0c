#pragma once
// The system's audio route picker button. What it does on a tap (show the system's route menu) is
// the system's and is not imitated; the view keeps the settings made on it. Main queue only.

#include "platform/uikit/UIView.h"

namespace platform::avkit {

class AVRoutePickerView : public platform::uikit::UIView {
public:
    using UIView::UIView;

    bool prioritizesVideoDevices() const { return prioritizesVideoDevices_; }
    void setPrioritizesVideoDevices(bool on) {
        prioritizesVideoDevices_ = on;
        ++settingsChanged_;
    }
    // How many times a setting was made on the view.
    int settingsChanged() const { return settingsChanged_; }

private:
    bool prioritizesVideoDevices_ = false;
    int settingsChanged_ = 0;
};

}  // namespace platform::avkit
