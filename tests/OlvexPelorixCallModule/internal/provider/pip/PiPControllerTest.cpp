// The picture-in-picture controller: the layer's frame per orientation, standby in a host view,
// the platform controller it builds, the possible-state log, and its answers to the platform.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/pip/PiPController.h"
#include "OlvexPelorixCallModule/internal/provider/pip/SampleBufferVideoCallView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/uikit/UIApplication.h"
#include "support/EventLog.h"
#include "support/ImageTestSupport.h"

namespace olvex::callmodule {
namespace {

using platform::avkit::AVPictureInPictureController;
using platform::avkit::AVSampleBufferDisplayLayer;
using platform::dispatch::DispatchQueue;
using platform::uikit::CGRect;
using platform::uikit::UIView;
using pelorix::test::onMain;

// The controller's log lines, in order.
class LogLines {
public:
    // The returned function captures this LogLines by raw pointer, so the object must outlive
    // whatever holds the sink. The fixture keeps it as a member, while each test holds its
    // controller in a local that goes first.
    PiPController::LogFunction sink() {
        return [this](const std::string& line) { log_.record(line); };
    }
    std::vector<std::string> lines() const { return log_.events(); }

private:
    pelorix::testing::EventLog<> log_;
};

class PiPControllerTest : public ::testing::Test {
protected:
    // The support flag and the application state belong to the process, not to the fixture.
    // Without this reset, a test that switches support off or leaves the foreground would change
    // the starting point of the tests after it.
    void TearDown() override {
        AVPictureInPictureController::setPictureInPictureSupported(true);
        if (platform::uikit::UIApplication::shared().applicationState() != platform::uikit::UIApplication::State::active) {
            platform::uikit::UIApplication::shared().didBecomeActive();
        }
        // Work still queued at this point would otherwise run during a later test or touch fixture
        // members that are already destroyed.
        ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    }

    // A controller on standby in a view that hangs in a window.
    std::shared_ptr<PiPController> standby(bool portrait) {
        auto controller = std::make_shared<PiPController>(portrait);
        // The sink has to be set before standby, because the first possible-state line is already
        // logged by the time standby returns.
        controller->setLog(log.sink());
        onMain([&] {
            window->addSubview(carrier);
            controller->initThenStandby(carrier);
        });
        return controller;
    }

    LogLines log;
    std::shared_ptr<UIView> window = std::make_shared<UIView>(CGRect(0, 0, 390, 844));
    // The host view is tiny compared with the 1920 by 1080 or 1080 by 1920 layer, so the frames
    // expected after standby cannot have been taken from the view's size.
    std::shared_ptr<UIView> carrier = std::make_shared<UIView>(CGRect(0, 0, 1.77, 1.0));
};

TEST_F(PiPControllerTest, TheLayerTakesTheFrameOfTheOrientationOnlyWhenAskedTo) {
    auto controller = std::make_shared<PiPController>(true);
    EXPECT_TRUE(controller->isPortrait());
    ASSERT_TRUE(controller->bufferDisplayLayer());
    ASSERT_TRUE(controller->pipVideoCallViewController());
    EXPECT_EQ(controller->pipController(), nullptr);
    // The constructor argument sets the orientation but leaves the frame at zero. Only
    // setPortrait, or standby with a view, gives the layer its size.
    EXPECT_EQ(controller->bufferDisplayLayer()->frame(), CGRect::zero());

    const struct {
        bool portrait;
        // The last row returns to portrait, so the swap from 1080 by 1920 to 1920 by 1080 is
        // checked in both directions.
        CGRect frame;
    } cases[] = {{true, CGRect(0, 0, 1080, 1920)}, {false, CGRect(0, 0, 1920, 1080)}, {true, CGRect(0, 0, 1080, 1920)}};
    for (const auto& c : cases) {
        controller->setPortrait(c.portrait);
        EXPECT_EQ(controller->isPortrait(), c.portrait);
        EXPECT_EQ(controller->bufferDisplayLayer()->frame(), c.frame);
    }
}

TEST_F(PiPControllerTest, WithoutAViewStandbyDoesNothing) {
    auto controller = std::make_shared<PiPController>(false);
    onMain([&] { controller->initThenStandby(nullptr); });
    EXPECT_EQ(controller->pipController(), nullptr);
    EXPECT_EQ(controller->currentVideoView(), nullptr);
    EXPECT_EQ(controller->bufferDisplayLayer()->frame(), CGRect::zero());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PiPControllerTest, StandbyHangsTheLayerBehindTheViewAndBuildsAnAutomaticController) {
    auto controller = standby(false);
    auto layer = controller->bufferDisplayLayer();
    onMain([&] {
        // A failed ASSERT inside the lambda leaves only the lambda, not the test. Here it guards
        // the index into sublayers on the next line.
        ASSERT_EQ(carrier->layer().sublayers().size(), 1u);
        EXPECT_EQ(carrier->layer().sublayers()[0], layer);
        EXPECT_EQ(layer->superlayer(), &carrier->layer());
        EXPECT_EQ(layer->zPosition(), -100);
    });
    EXPECT_EQ(layer->frame(), CGRect(0, 0, 1920, 1080));
    EXPECT_EQ(layer->videoGravity(), platform::avkit::AVLayerVideoGravity::resizeAspect);
    EXPECT_EQ(controller->currentVideoView(), carrier);

    auto pip = controller->pipController();
    ASSERT_TRUE(pip);
    EXPECT_EQ(pip->contentSource().sampleBufferDisplayLayer(), layer);
    // Both delegates are compared after a cast to their own interface, since base subobjects of
    // one controller can sit at different addresses.
    EXPECT_EQ(pip->contentSource().sampleBufferPlaybackDelegate().get(),
              static_cast<platform::avkit::AVPictureInPictureSampleBufferPlaybackDelegate*>(controller.get()));
    EXPECT_EQ(pip->delegate().get(), static_cast<platform::avkit::AVPictureInPictureControllerDelegate*>(controller.get()));
    EXPECT_TRUE(pip->requiresLinearPlayback());
    EXPECT_TRUE(pip->canStartPictureInPictureAutomaticallyFromInline());
    auto style = pip->value("controlsStyle");
    // The value must be present before it is dereferenced below, and std::get throws if it holds a
    // type other than int64_t.
    ASSERT_TRUE(style);
    EXPECT_EQ(std::get<int64_t>(*style), 1);
    EXPECT_TRUE(controller->pipPossibleObservation());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"isPictureInPicturePossible: Optional(true) isActive: Optional(false)"}));

    // The view is held weakly.
    onMain([&] { carrier->removeFromSuperview(); });
    // The window's reference went with removeFromSuperview and this drops the fixture's own. Were
    // the controller holding a strong one, currentVideoView would still return the view.
    carrier.reset();
    EXPECT_EQ(controller->currentVideoView(), nullptr);
}

TEST_F(PiPControllerTest, EveryChangeOfThePossibleStateIsLoggedWhereThePlatformReportsIt) {
    auto controller = standby(true);
    EXPECT_EQ(controller->bufferDisplayLayer()->frame(), CGRect(0, 0, 1080, 1920));
    auto pip = controller->pipController();
    pip->setPictureInPicturePossible(false);
    pip->setPictureInPicturePossible(false);  // no change, no line
    pip->setPictureInPicturePossible(true);
    // Standby gives the first line and the three calls add two, because the repeated false is
    // dropped.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "isPictureInPicturePossible: Optional(true) isActive: Optional(false)",
                               "isPictureInPicturePossible: Optional(false) isActive: Optional(false)",
                               "isPictureInPicturePossible: Optional(true) isActive: Optional(false)",
                           }));

    // The observation ends with the object that made it.
    std::weak_ptr<PiPController> weak = controller;
    controller.reset();
    // The test still holds the platform controller here, so expiry shows that neither its delegate
    // links nor the observation keep the PiPController alive.
    EXPECT_TRUE(weak.expired());
    // This is a real change from true to false, so a surviving observation would add a fourth
    // line.
    pip->setPictureInPicturePossible(false);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(PiPControllerTest, WithoutPlatformSupportTheControllerIsMadeButNotObserved) {
    // Support has to be off before standby, which is when the platform controller is built and the
    // observation would be set up.
    AVPictureInPictureController::setPictureInPictureSupported(false);
    auto controller = standby(false);
    auto pip = controller->pipController();
    ASSERT_TRUE(pip);
    EXPECT_FALSE(pip->isPictureInPicturePossible());
    EXPECT_EQ(controller->pipPossibleObservation(), nullptr);
    // The sink is connected by standby, so this change would show up in the log if anything were
    // observing it.
    pip->setPictureInPicturePossible(true);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PiPControllerTest, LeavingTheForegroundStartsPictureInPictureWhichAsksForALiveUnpausedStream) {
    auto controller = standby(true);
    auto pip = controller->pipController();
    platform::uikit::UIApplication::shared().willResignActive();
    // The automatic start may still be queued when willResignActive returns, so the active state
    // is read only once the queues are idle.
    ASSERT_TRUE(DispatchQueue::waitUntilIdle());
    EXPECT_TRUE(pip->isPictureInPictureActive());

    // A CMTime is a value over a timescale, so 15 over 1 is a skip of 15 seconds, recorded below
    // as 15/1.
    pip->userSkip(platform::media::CMTime{15, 1});
    pip->stopPictureInPicture();
    EXPECT_FALSE(pip->isPictureInPictureActive());

    std::vector<std::string> details;
    // The detail is joined with a space only when there is one, so bare events such as willStart
    // compare without a trailing blank.
    for (const auto& r : pip->records()) details.push_back(r.name + (r.detail.empty() ? "" : " " + r.detail));
    // The order matters: the time range and paused state are asked for between willStart and
    // didStart. The unbounded range marks the stream as live, with no start or end to seek to.
    EXPECT_EQ(details, (std::vector<std::string>{
                           "setValue:forKey:controlsStyle 1",
                           "automaticStart",
                           "willStart",
                           "timeRangeForPlayback -inf +inf",
                           "isPlaybackPaused false",
                           "didStart",
                           "skipByInterval 15/1",
                           "skipCompleted",
                           "stopPictureInPicture",
                           "willStop",
                           "didStop",
                       }));
}

TEST(SampleBufferVideoCallViewTest, IsBackedByADisplayLayerFromEitherInitialiser) {
    auto views = onMain([] {
        return std::vector<std::shared_ptr<SampleBufferVideoCallView>>{
            std::make_shared<SampleBufferVideoCallView>(CGRect(0, 0, 160, 90)),
            SampleBufferVideoCallView::fromCoder(platform::uikit::NSCoder())};
    });
    onMain([&] {
        EXPECT_EQ(views[0]->frame(), CGRect(0, 0, 160, 90));
        // The coder route carries no frame here, so the view starts at zero size yet must still
        // own its display layer.
        EXPECT_EQ(views[1]->frame(), CGRect::zero());
        for (const auto& view : views) {
            ASSERT_TRUE(view->sampleBufferDisplayLayer());
            ASSERT_EQ(view->layer().sublayers().size(), 1u);
            EXPECT_EQ(view->layer().sublayers()[0], view->sampleBufferDisplayLayer());
        }
        // Clearing the vector inside the block releases the views on the main queue, where they
        // were created, instead of on the test's thread at scope exit.
        views.clear();
    });
}

}  // namespace
}  // namespace olvex::callmodule
