/*
 * Checks when the layout hook of a view runs, and what a text view built on it draws. Layout
 * passes run on the main queue, so the tests make their changes, wait until that queue is idle and
 * then look at recorded calls, frames or pixels. The text tests render the view into an image and
 * read the characters back from it, which covers wrapping, alignment and position together.
 * Snapshots are taken on the main queue, after the layout pass has placed the label.
 */
#include "Pelorix/Support/NativeView.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "Pelorix/Support/TextView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/BitmapTextReader.h"
#include "support/ImageTestSupport.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using platform::dispatch::DispatchQueue;
using platform::uikit::CGRect;
using platform::uikit::UIColor;
using namespace pelorix::test;

// Records the order of the platform's layout step and the hook.
class OrderedView : public NativeView {
public:
    using NativeView::NativeView;
    std::vector<std::string> calls;
    // Once a call arrives off the main thread this stays false, whatever later calls do.
    bool onMain = true;
    void performLayout() override {
        calls.push_back("performLayout");
        onMain = onMain && DispatchQueue::isMainThread();
    }
};

class PlatformLayoutFirst : public OrderedView {
public:
    using OrderedView::OrderedView;
    // Stands for a platform view with its own layout step, which NativeView calls first.
    void layoutSubviews() override {
        // Recorded before the base call, because the base step is what leads to performLayout();
        // the other way round the order would be reversed.
        calls.push_back("platform");
        OrderedView::layoutSubviews();
    }
};

TEST(NativeViewTest, EveryLayoutPassEndsWithOnePerformLayoutOnTheMainQueue) {
    auto view = std::make_shared<OrderedView>(CGRect(0, 0, 10, 10));
    std::promise<void> gate;
    // Holds the main queue so that both requests are made before a pass can run. Otherwise a pass
    // could slip in between them and the count would be two.
    DispatchQueue::main()->async([f = gate.get_future().share()] { f.wait(); });
    view->setNeedsLayout();
    view->setNeedsLayout();
    gate.set_value();
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    EXPECT_EQ(view->calls, std::vector<std::string>{"performLayout"});
    EXPECT_TRUE(view->onMain);

    // A new size asks for one more pass, which brings the total to two.
    onMain([&] { view->setFrame(CGRect(0, 0, 20, 20)); });
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    EXPECT_EQ(view->calls.size(), 2u);
}

TEST(NativeViewTest, TheHookRunsAfterThePlatformLayout) {
    auto view = std::make_shared<PlatformLayoutFirst>(CGRect(0, 0, 10, 10));
    // Calling the step directly runs it at once, so there is no pass to wait for.
    onMain([&] { view->layoutSubviews(); });
    EXPECT_EQ(view->calls, (std::vector<std::string>{"platform", "performLayout"}));
}

TEST(NativeViewTest, IsNeverMadeFromAnArchive) {
    pelorix::testing::LogCapture logs;
    platform::uikit::NSCoder coder;
    EXPECT_EQ(NativeView::fromCoder(coder), nullptr);
    // The text view must refuse as well, not only its base class.
    EXPECT_EQ(TextView::fromCoder(coder), nullptr);
    EXPECT_TRUE(logs.contains("init(coder:) has not been implemented"));
}

// A text view over a white background, laid out and drawn.
std::shared_ptr<platform::uikit::UIImage> drawTextView(CGRect frame, std::optional<std::string> text,
                                                       UIColor background = UIColor::white()) {
    // The root reaches to the far corner of the frame, so an overlay placed at an offset still
    // lies fully inside the image.
    auto root = onMain([&] {
        auto r = std::make_shared<platform::uikit::UIView>(CGRect(0, 0, frame.maxX(), frame.maxY()));
        r->setBackgroundColor(background);
        auto overlay = std::make_shared<TextView>(frame);
        overlay->setText(text);
        r->addSubview(overlay);
        return r;
    });
    EXPECT_TRUE(DispatchQueue::waitUntilIdle());  // the layout pass gives the label its frame
    // The snapshot needs its own turn on the main queue: the layout pass cannot run while the
    // block that builds the views occupies it.
    return onMain([&] { return root->snapshotImage(); });
}

TEST(TextViewTest, NoTextOrEmptyTextDrawsNothing) {
    for (std::optional<std::string> text : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto image = drawTextView(CGRect(0, 0, 120, 60), text);
        EXPECT_TRUE(meanOf(*image, 0, 0, 120, 60).color.near(kWhite, 0));
    }
}

TEST(TextViewTest, LongTextWrapsAtWordsRightAlignedFromTheTopEdge) {
    // 120 points hold 20 cells of the 11-point typeface.
    auto image = drawTextView(CGRect(0, 0, 120, 100), "the quick brown fox jumps over the lazy dog", UIColor::black());
    // Each cell is 6 points wide (120 / 20). "the quick brown fox" takes 19 cells and " jumps"
    // would make 25, so the line breaks there; "jumps over the lazy" is also 19. A fourth line is
    // read to show that it is empty.
    auto lines = readRightAligned(*image, 120, 0, 4, whiteInk);
    EXPECT_EQ(lines, (std::vector<std::string>{"the quick brown fox", "jumps over the lazy", "dog", ""}));
    // Below the three lines nothing is drawn.
    EXPECT_TRUE(meanOf(*image, 0, 27, 120, 100).color.near(kBlack, 0));
}

TEST(TextViewTest, ExplicitLinesAndResizingFollowTheBounds) {
    auto root = onMain([] { return std::make_shared<platform::uikit::UIView>(CGRect(0, 0, 200, 60)); });
    auto overlay = onMain([&] {
        // At 60 points a line holds 10 cells, enough for the 8 of "1280x720", so the three lines
        // are the same before and after the resize.
        auto v = std::make_shared<TextView>(CGRect(0, 0, 60, 60));
        v->setText("#1\nsid\n1280x720\n");
        root->addSubview(v);
        return v;
    });
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    // The view is resized after its first layout, so the label has to follow the new bounds and
    // not keep its first frame.
    onMain([&] { overlay->setFrame(CGRect(0, 0, 200, 60)); });
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    EXPECT_EQ(onMain([&] { return overlay->subviews()[0]->frame(); }), CGRect(0, 0, 200, 60));
    auto image = onMain([&] { return root->snapshotImage(); });
    EXPECT_EQ(readRightAligned(*image, 200, 0, 3, whiteInk), (std::vector<std::string>{"#1", "sid", "1280x720"}));
    // The text comes back unchanged, including the final line break.
    EXPECT_EQ(onMain([&] { return overlay->text(); }), "#1\nsid\n1280x720\n");
}

}  // namespace
}  // namespace pelorix::sdk
