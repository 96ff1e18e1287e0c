#pragma once
// The declarative description of a VideoView that renders one video track with the given layout,
// mirror and debug modes, and reports the view's rendering flag, the track's dimensions and the
// track's statistics into three bindings of the host. A description is a short-lived value: each
// one makes its two receivers (the track and view delegate sets hold them weakly; the description
// and its copies own them) and registers its track receiver with the track. The framework calls
// makeView/updateView/dismantleView on the main queue; bindings are written only there, in
// asynchronous jobs.

#include <memory>
#include <optional>

#include "Pelorix/DeclarativeUI/NativeViewRepresentable.h"
#include "Pelorix/DeclarativeUI/TrackDelegateReceiver.h"
#include "Pelorix/DeclarativeUI/VideoViewDelegateReceiver.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/declarativeui/Binding.h"

namespace pelorix::sdk {

class DeclarativeVideoView : public NativeViewRepresentable<DeclarativeVideoView, VideoView> {
public:
    template <class T>
    using Binding = platform::declarativeui::Binding<T>;

    // `track` must be a video track (as VideoView::setTrack asks).
    DeclarativeVideoView(std::shared_ptr<Track> track, VideoView::LayoutMode layoutMode = VideoView::LayoutMode::fill,
                         VideoView::MirrorMode mirrorMode = VideoView::MirrorMode::automatic, bool debugMode = false,
                         Binding<bool> isRendering = Binding<bool>::constant(false),
                         Binding<std::optional<Dimensions>> dimensions = Binding<std::optional<Dimensions>>::constant(std::nullopt),
                         Binding<std::optional<TrackStats>> trackStats = Binding<std::optional<TrackStats>>::constant(std::nullopt));

    std::shared_ptr<VideoView> makeView(Context& context);
    void updateView(VideoView& view, Context& context);
    static void dismantleView(VideoView& view, platform::declarativeui::Coordinator& coordinator);

    const std::shared_ptr<TrackDelegateReceiver>& trackDelegateReceiver() const { return trackDelegateReceiver_; }
    const std::shared_ptr<VideoViewDelegateReceiver>& videoViewDelegateReceiver() const { return videoViewDelegateReceiver_; }

private:
    std::shared_ptr<Track> track_;
    VideoView::LayoutMode layoutMode_;
    VideoView::MirrorMode mirrorMode_;
    bool debugMode_;
    Binding<bool> isRendering_;
    Binding<std::optional<Dimensions>> dimensions_;
    std::shared_ptr<TrackDelegateReceiver> trackDelegateReceiver_;
    std::shared_ptr<VideoViewDelegateReceiver> videoViewDelegateReceiver_;
};

}  // namespace pelorix::sdk
