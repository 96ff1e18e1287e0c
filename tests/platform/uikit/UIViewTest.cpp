/*
 * Checks the view tree (order, ownership, geometry) and the layout passes that marks on views
 * bring about. Tree tests run whole inside onMain. Layout tests mark views from the test's thread,
 * from other threads or from the main queue, wait until the dispatch queues are idle, and then
 * read a log that the recording views write to from layoutSubviews. Where several marks must meet
 * before a pass can start, the main queue is held until they are all made.
 */
#include "platform/uikit/UIView.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "support/ImageTestSupport.h"

namespace platform::uikit {
namespace {

using platform::dispatch::DispatchQueue;
using pelorix::test::onMain;

// Records each layout pass: which view, and whether it ran on the main thread.
struct LayoutLog {
    std::mutex mutex;
    std::vector<std::string> passes;
    // Once a pass has run off the main thread this stays false, whatever later passes do.
    bool allOnMain = true;
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        passes.push_back(name);
        allOnMain = allOnMain && DispatchQueue::isMainThread();
    }
    // Returns a copy made under the lock, so the caller can compare it while passes may still be
    // adding names.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return passes;
    }
};

class RecordingView : public UIView {
public:
    RecordingView(std::string name, LayoutLog& log, CGRect frame = CGRect(0, 0, 100, 100))
        : UIView(frame), name_(std::move(name)), log_(log) {}
    // The name is logged before the hook runs, and the log's lock is free again by then, so the
    // hook may mark views without holding it.
    void layoutSubviews() override {
        log_.add(name_);
        if (onLayout) onLayout();
    }
    std::function<void()> onLayout;

private:
    std::string name_;
    // Held by reference: the log must outlive the view and any pass still queued for it.
    LayoutLog& log_;
};

// The raw pointers are for comparing order only and own nothing; the caller keeps the views alive.
std::vector<UIView*> order(const UIView& view) {
    std::vector<UIView*> out;
    for (auto& v : view.subviews()) out.push_back(v.get());
    return out;
}

TEST(UIViewTreeTest, SubviewsKeepTheirOrderThroughInsertMoveAndReorder) {
    onMain([] {
        auto root = std::make_shared<UIView>();
        auto a = std::make_shared<UIView>(), b = std::make_shared<UIView>(), c = std::make_shared<UIView>();
        auto d = std::make_shared<UIView>();
        root->addSubview(a);
        root->addSubview(b);
        root->addSubview(c);
        root->insertSubview(d, 1);
        EXPECT_EQ(order(*root), (std::vector<UIView*>{a.get(), d.get(), b.get(), c.get()}));

        // The front is the end of the list and the back is index 0: a, d, b, c becomes d, b, c, a
        // and then c, d, b, a.
        root->bringSubviewToFront(a);
        root->sendSubviewToBack(c);
        EXPECT_EQ(order(*root), (std::vector<UIView*>{c.get(), d.get(), b.get(), a.get()}));

        // Adding a present subview again brings it to the front; adding it elsewhere moves it.
        root->addSubview(d);
        EXPECT_EQ(order(*root), (std::vector<UIView*>{c.get(), b.get(), a.get(), d.get()}));
        auto other = std::make_shared<UIView>();
        other->addSubview(b);
        EXPECT_EQ(order(*root), (std::vector<UIView*>{c.get(), a.get(), d.get()}));
        EXPECT_EQ(b->superview(), other);

        // A view never becomes its own ancestor.
        a->addSubview(root);
        // The refused call changes nothing on either side: the child gains no subview and keeps
        // its superview.
        EXPECT_TRUE(a->subviews().empty());
        EXPECT_EQ(a->superview(), root);
        root->addSubview(root);
        EXPECT_EQ(root->subviews().size(), 3u);
    });
}

TEST(UIViewTreeTest, SuperviewIsWeakAndSubviewsAreOwned) {
    onMain([] {
        auto child = std::make_shared<UIView>();
        std::weak_ptr<UIView> weakParent;
        {
            auto parent = std::make_shared<UIView>();
            parent->addSubview(child);
            weakParent = parent;
            EXPECT_EQ(child->superview(), parent);
            EXPECT_TRUE(child->isDescendant(*parent));
        }
        // The child is still held here, so this would fail if it owned its superview.
        EXPECT_TRUE(weakParent.expired());
        EXPECT_EQ(child->superview(), nullptr);

        auto parent = std::make_shared<UIView>();
        std::weak_ptr<UIView> weakChild;
        {
            auto owned = std::make_shared<UIView>();
            parent->addSubview(owned);
            weakChild = owned;
        }
        EXPECT_FALSE(weakChild.expired());  // the superview keeps it
        // After removal the temporary from lock() is the last owner; it ends with this statement,
        // so the view is gone on the next line.
        weakChild.lock()->removeFromSuperview();
        EXPECT_TRUE(weakChild.expired());
        EXPECT_TRUE(parent->subviews().empty());
    });
}

TEST(UIViewTreeTest, SubviewsAddedWhileTheViewIsMadeFindTheirSuperviewOnceItIsOwned) {
    struct Composite : UIView {
        std::shared_ptr<UIView> part = std::make_shared<UIView>();
        // This runs before make_shared has given the view an owner, so no shared or weak pointer
        // to the view can be had yet; the superview has to be found later.
        Composite() { addSubview(part); }
    };
    onMain([] {
        auto view = std::make_shared<Composite>();
        EXPECT_EQ(view->part->superview(), view);
        auto part = view->part;
        view.reset();
        EXPECT_EQ(part->superview(), nullptr);
    });
}

TEST(UIViewTreeTest, SettingTheFrameKeepsBoundsAndCentreInStep) {
    onMain([] {
        auto view = std::make_shared<UIView>(CGRect(10, 20, 100, 50));
        EXPECT_EQ(view->bounds(), CGRect(0, 0, 100, 50));
        // The centre is the origin plus half the size: 10 + 50 = 60 and 20 + 25 = 45.
        EXPECT_EQ(view->center(), (CGPoint{60, 45}));
        view->setBounds(CGRect(0, 0, 40, 30));
        // New bounds keep the centre and move the origin: 60 - 20 = 40 and 45 - 15 = 30.
        EXPECT_EQ(view->frame(), CGRect(40, 30, 40, 30));
        EXPECT_EQ(view->center(), (CGPoint{60, 45}));
    });
}

class UIViewLayoutTest : public ::testing::Test {
protected:
    // A failed wait is recorded as a failure but leaves only this helper; the calling test goes
    // on.
    void settle() { ASSERT_TRUE(DispatchQueue::waitUntilIdle()); }
    // Runs `fn` while the main queue is held, so that no layout pass starts before it returns.
    template <class F>
    void whileMainHeld(F&& fn) {
        std::promise<void> gate;
        // The block waits on the main queue until the gate opens, and the gate opens only after
        // `fn` returns. So `fn` must not wait for main-queue work itself, or neither side could go
        // on.
        DispatchQueue::main()->async([future = gate.get_future().share()] { future.wait(); });
        fn();
        gate.set_value();
    }
    LayoutLog log;
};

TEST_F(UIViewLayoutTest, MarksFromAnyThreadCoalesceIntoOnePassOnTheMainQueue) {
    auto view = std::make_shared<RecordingView>("v", log);
    // The log is not cleared after this, so the count below also relies on merely creating a view
    // recording no pass.
    settle();
    whileMainHeld([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { view->setNeedsLayout(); });
        for (auto& t : threads) t.join();
        view->setNeedsLayout();
    });
    settle();
    // Five marks, four from threads and one from here, end in a single pass.
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"v"});
    EXPECT_TRUE(log.allOnMain);
    EXPECT_FALSE(view->needsLayout());

    // A later mark gets a pass of its own.
    view->setNeedsLayout();
    settle();
    EXPECT_EQ(log.snapshot().size(), 2u);
}

TEST_F(UIViewLayoutTest, ResizingMarksTheViewButMovingDoesNot) {
    auto view = std::make_shared<RecordingView>("v", log);
    settle();
    onMain([&] {
        view->setFrame(CGRect(5, 5, 100, 100));  // same size
        view->setFrame(CGRect(5, 5, 100, 100));
    });
    settle();
    EXPECT_TRUE(log.snapshot().empty());
    onMain([&] {
        // Both calls change the size, to 200 by 100 and then 200 by 300, yet they share one pass
        // because they are made in one block on the main queue.
        view->setFrame(CGRect(0, 0, 200, 100));
        view->setBounds(CGRect(0, 0, 200, 300));
    });
    settle();
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"v"});
}

TEST_F(UIViewLayoutTest, AncestorsAreLaidOutBeforeTheirDescendants) {
    auto root = std::make_shared<RecordingView>("root", log);
    auto child = std::make_shared<RecordingView>("child", log);
    auto grandchild = std::make_shared<RecordingView>("grandchild", log);
    onMain([&] {
        root->addSubview(child);
        child->addSubview(grandchild);
    });
    settle();
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"root", "child", "grandchild"}));

    // Touched without the lock, which is possible because settle() has just let the queued passes
    // finish.
    log.passes.clear();
    whileMainHeld([&] {
        // The deeper view is marked first, so the expected order must come from the tree and not
        // from the marks. The child between them is unmarked and gets no pass.
        grandchild->setNeedsLayout();
        root->setNeedsLayout();
    });
    settle();
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"root", "grandchild"}));
}

TEST_F(UIViewLayoutTest, AMarkMadeDuringAPassGetsTheNextPass) {
    auto view = std::make_shared<RecordingView>("v", log);
    settle();
    int remaining = 2;
    view->onLayout = [&] {
        // The first two passes mark the view again and the third finds the counter at zero, which
        // makes three in all. `view` is captured by reference, since a copied shared pointer
        // stored in the view itself would keep it alive for good.
        if (remaining-- > 0) view->setNeedsLayout();
    };
    view->setNeedsLayout();
    settle();
    EXPECT_EQ(log.snapshot().size(), 3u);
}

TEST(UIViewDescriptionTest, NamesTheDynamicTypeAndFrame) {
    struct CustomView : UIView {
        using UIView::UIView;
    };
    auto view = std::make_shared<CustomView>(CGRect(1, 2, 3, 4));
    auto text = view->description();
    EXPECT_NE(text.find("CustomView"), std::string::npos) << text;
    // The frame is written as origin, then size.
    EXPECT_NE(text.find("frame = (1 2; 3 4)"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform::uikit
