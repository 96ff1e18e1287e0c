#pragma once
// Base class of the room client's own views. Every layout pass of the view ends with one call of
// performLayout(), after the platform's own layout of the view, so a subclass keeps all its frame
// arithmetic in that one override and only asks for a layout pass (setNeedsLayout()) when it needs
// one. Main queue only, like every view.

#include <memory>

#include "Pelorix/Support/Loggable.h"
#include "platform/uikit/NSCoder.h"
#include "platform/uikit/UIView.h"

namespace pelorix::sdk {

class NativeView : public platform::uikit::UIView, public Loggable {
public:
    explicit NativeView(platform::uikit::CGRect frame = platform::uikit::CGRect::zero()) : UIView(frame) {}

    // Views are made in code only: a view is never made from an archived interface description.
    // Gives no view and logs "init(coder:) has not been implemented" at error level.
    static std::shared_ptr<NativeView> fromCoder(const platform::uikit::NSCoder& coder);

    void layoutSubviews() override;
    // The layout hook of subclasses; the base does nothing.
    virtual void performLayout() {}
};

}  // namespace pelorix::sdk
