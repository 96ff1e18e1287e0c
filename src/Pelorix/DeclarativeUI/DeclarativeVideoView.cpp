/*
 * Turns a description into a live VideoView and keeps the host's bindings fed. Construction
 * registers the track receiver and queues a first write of dimensions and statistics; makeView
 * attaches the view receiver and then runs updateView, so a new view and an existing one get their
 * settings by the same path.
 */
#include "Pelorix/DeclarativeUI/DeclarativeVideoView.h"

#include "Pelorix/Track/Track.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/QueueCheck.h"

namespace pelorix::sdk {

using platform::dispatch::DispatchQueue;

// videoViewDelegateReceiver_ copies the member isRendering_ because the parameter has been moved
// from by then, so isRendering_ must stay declared before it.
DeclarativeVideoView::DeclarativeVideoView(std::shared_ptr<Track> track, VideoView::LayoutMode layoutMode,
                                           VideoView::MirrorMode mirrorMode, bool debugMode, Binding<bool> isRendering,
                                           Binding<std::optional<Dimensions>> dimensions,
                                           Binding<std::optional<TrackStats>> trackStats)
    : track_(std::move(track)),
      layoutMode_(layoutMode),
      mirrorMode_(mirrorMode),
      debugMode_(debugMode),
      isRendering_(std::move(isRendering)),
      dimensions_(dimensions),
      trackDelegateReceiver_(std::make_shared<TrackDelegateReceiver>(dimensions, trackStats)),
      videoViewDelegateReceiver_(std::make_shared<VideoViewDelegateReceiver>(isRendering_)) {
    // Read when the job runs, not now.
    DispatchQueue::main()->async([weakTrack = std::weak_ptr<Track>(track_), dimensions, trackStats] {
        // A null track, or one released before this job runs, resets both bindings to nullopt.
        auto track = weakTrack.lock();
        dimensions.set(track ? track->dimensions() : std::nullopt);
        trackStats.set(track ? track->stats() : std::nullopt);
    });
    if (track_) track_->add(std::static_pointer_cast<TrackDelegate>(trackDelegateReceiver_));
}

std::shared_ptr<VideoView> DeclarativeVideoView::makeView(Context& context) {
    PELORIX_DCHECK_ON_MAIN();
    auto view = VideoView::create();
    view->add(std::static_pointer_cast<VideoViewDelegate>(videoViewDelegateReceiver_));
    updateView(*view, context);
    return view;
}

void DeclarativeVideoView::updateView(VideoView& view, Context&) {
    PELORIX_DCHECK_ON_MAIN();
    view.setTrack(track_);
    view.setLayoutMode(layoutMode_);
    view.setMirrorMode(mirrorMode_);
    view.setDebugMode(debugMode_);
    auto weakView = std::static_pointer_cast<VideoView>(view.shared_from_this());
    // The job holds the view weakly: if the view is gone by then, the binding keeps its last
    // value.
    DispatchQueue::main()->async([weak = std::weak_ptr<VideoView>(weakView), binding = isRendering_] {
        if (auto v = weak.lock()) binding.set(v->isRendering());
    });
}

// Static, so it works from the view alone, whichever description configured it last.
void DeclarativeVideoView::dismantleView(VideoView& view, platform::declarativeui::Coordinator&) { view.setTrack(nullptr); }

}  // namespace pelorix::sdk
