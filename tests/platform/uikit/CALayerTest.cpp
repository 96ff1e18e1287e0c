// Sublayers of a layer: ownership, moving between superlayers, and no dangling superlayer once the
// superlayer (or the view that owns it) has gone.

#include <gtest/gtest.h>

#include <memory>

#include "platform/uikit/CALayer.h"
#include "platform/uikit/UIView.h"

namespace platform::uikit {
namespace {

TEST(CALayerTest, ASublayerMovesBetweenSuperlayersAndOutlivesItsOwnerView) {
    auto a = std::make_unique<UIView>(CGRect(0, 0, 10, 10));
    CALayer b;
    auto sub = std::make_shared<CALayer>();
    auto other = std::make_shared<CALayer>();
    a->layer().addSublayer(sub);
    a->layer().addSublayer(other);
    EXPECT_EQ(sub->superlayer(), &a->layer());

    b.addSublayer(sub);  // moved, not copied
    EXPECT_EQ(sub->superlayer(), &b);
    ASSERT_EQ(a->layer().sublayers().size(), 1u);
    EXPECT_EQ(a->layer().sublayers()[0], other);
    a->layer().addSublayer(other);  // re-adding puts it on top once
    EXPECT_EQ(a->layer().sublayers().size(), 1u);

    // The view goes: its sublayer lives on (held here) without a superlayer.
    a.reset();
    EXPECT_EQ(other->superlayer(), nullptr);
    other->removeFromSuperlayer();

    // Removing the last reference through the superlayer releases the layer.
    std::weak_ptr<CALayer> weak = sub;
    sub.reset();
    ASSERT_FALSE(weak.expired());
    weak.lock()->removeFromSuperlayer();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(b.sublayers().empty());
}

}  // namespace
}  // namespace platform::uikit
