#pragma once
// A transparent overlay that shows a few lines of small white text from its top edge down,
// right-aligned and wrapped at words. The video view shows one as its debug overlay.
// Main queue only, like every view.

#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Support/NativeView.h"
#include "platform/uikit/UILabel.h"

namespace pelorix::sdk {

class TextView : public NativeView {
public:
    explicit TextView(platform::uikit::CGRect frame = platform::uikit::CGRect::zero());

    // Not supported, as for NativeView: no view, and the same error line.
    static std::shared_ptr<TextView> fromCoder(const platform::uikit::NSCoder& coder);

    // The label's text; the view keeps no copy. Shows at the next redraw.
    std::optional<std::string> text() const { return textView_->text(); }
    void setText(std::optional<std::string> text) { textView_->setText(std::move(text)); }

    // The label covers the view's bounds.
    void performLayout() override;

private:
    // A label that draws its text from its top edge instead of centring it vertically.
    class DebugUILabel : public platform::uikit::UILabel {
    public:
        using UILabel::UILabel;
        void drawText(platform::uikit::CGRect rect) override;
    };

    std::shared_ptr<DebugUILabel> textView_;
};

}  // namespace pelorix::sdk
