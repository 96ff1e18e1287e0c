#pragma once
// The platform view that shows one video track. It registers itself with its track as a renderer,
// passes each frame to a WebRTC renderer view that it owns as a subview, keeps the track's last
// frame size and frame up to date, lays the renderer view out (fit or fill, centred, mirrored as
// asked), tells its delegates its size and whether frames arrive, and answers the adaptive-stream
// questions.
//
// Threads: made with create() and used on the main queue (properties may be written from any
// thread; their change handling hands view work to the main queue). renderFrame()/setSize() arrive
// on libwebrtc's render thread. The adaptive-stream answers and property reads are synchronous
// reads of the view's state, from any thread. Delegates hear the view on its notification queue.
// The render watchdog runs on a background queue, the frame counter on the main queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Pelorix/Protocols/VideoCapturerDelegate.h"
#include "Pelorix/Support/DispatchQueueTimer.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/NativeView.h"
#include "Pelorix/Support/StateSync.h"
#include "Pelorix/Support/TextView.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "Pelorix/Views/VideoViewDelegate.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/metalkit/MTKView.h"
#include "platform/uikit/CATransform3D.h"
#include "platform/webrtc/RTCTypes.h"
#include "platform/webrtc/RTCVideoRendererView.h"

namespace pelorix::sdk {

class Track;

// The first direct subview of `view`, in subview order, that is a MetalKit view; none otherwise.
std::shared_ptr<platform::metalkit::MTKView> asMetalView(const platform::uikit::UIView& view);

class VideoView : public NativeView,
                  public VideoRenderer,
                  public VideoCapturerDelegate,
                  public MulticastDelegateProtocol<VideoViewDelegate> {
public:
    enum class LayoutMode : int64_t { fit = 0, fill = 1 };
    // `automatic` is the platform's "auto" (a C++ keyword).
    enum class MirrorMode : int64_t { automatic = 0, off = 1, mirror = 2 };
    static std::optional<LayoutMode> layoutModeFromRawValue(int64_t raw);
    static std::optional<MirrorMode> mirrorModeFromRawValue(int64_t raw);

    struct State {
        std::weak_ptr<Track> track;  // a video track; empty once the track object is gone
        bool isEnabled = true;
        bool isHidden = false;
        platform::uikit::CGSize viewSize;
        std::optional<platform::uikit::CGSize> rendererSize;
        bool didLayout = false;
        LayoutMode layoutMode = LayoutMode::fill;
        MirrorMode mirrorMode = MirrorMode::automatic;
        std::optional<platform::webrtc::RTCVideoRotation> rotationOverride;
        bool debugMode = false;
        std::optional<double> renderDate;  // clock seconds of the last rendered frame
        bool didRenderFirstFrame = false;
        bool isRendering = false;

        bool shouldRender() const { return !track.expired() && isEnabled && !isHidden; }
    };

    // A view of that frame with no track; no timer runs.
    static std::shared_ptr<VideoView> create(platform::uikit::CGRect frame = platform::uikit::CGRect::zero());
    // Views are made in code only: no view, and the error line of NativeView.
    static std::shared_ptr<VideoView> fromCoder(const platform::uikit::NSCoder& coder);
    ~VideoView() override;

    // Properties: each read is one read of the state; each write one exclusive write of its field.
    // A track that is not a video track is refused (logged) and leaves the view without a track.
    std::shared_ptr<Track> track() const;
    void setTrack(const std::shared_ptr<Track>& track);
    bool isEnabled() const;
    void setEnabled(bool enabled);
    bool isHidden() const override;
    void setHidden(bool hidden) override;
    bool debugMode() const;
    void setDebugMode(bool on);
    LayoutMode layoutMode() const;
    void setLayoutMode(LayoutMode mode);
    MirrorMode mirrorMode() const;
    void setMirrorMode(MirrorMode mode);
    std::optional<platform::webrtc::RTCVideoRotation> rotationOverride() const;
    void setRotationOverride(std::optional<platform::webrtc::RTCVideoRotation> rotation);
    bool isRendering() const;
    bool didRenderFirstFrame() const;
    State state() const { return _state.readCopy(); }

    void add(const std::shared_ptr<VideoViewDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<VideoViewDelegate>& delegate) override { delegates_.remove(delegate); }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }

    // VideoRenderer.
    bool adaptiveStreamIsEnabled() const override;
    platform::webrtc::RTCSize adaptiveStreamSize() const override;
    void setSize(platform::webrtc::RTCSize size) override;
    void renderFrame(const std::optional<platform::webrtc::RTCVideoFrame>& frame) override;

    // VideoCapturerDelegate: a capturer that starts asks for a layout pass.
    void capturerDidUpdateState(VideoCapturer& capturer, VideoCapturerState state) override;

    // Layout (main queue).
    void performLayout() override;
    bool shouldMirror() const;
    static const platform::uikit::CATransform3D& mirrorTransform();

    static bool isMetalAvailable();
    static std::shared_ptr<platform::webrtc::RTCVideoRendererView> createNativeRendererView();

    // The renderer view and the debug overlay while they exist (main queue).
    std::shared_ptr<platform::webrtc::RTCVideoRendererView> nativeRenderer() const;
    std::shared_ptr<TextView> debugTextView() const { return debugTextView_; }

    std::string description() const override { return UIView::description(); }

protected:
    explicit VideoView(platform::uikit::CGRect frame);

private:
    std::shared_ptr<VideoView> self() { return std::static_pointer_cast<VideoView>(weak_from_this().lock()); }
    // Empty once the view is going away (never throws, also from the render thread).
    std::weak_ptr<VideoView> weakSelf() { return self(); }
    void install();
    void onStateChange(const State& newState, const State& oldState);
    void attachDetach(const State& oldState, const State& newState);
    std::shared_ptr<platform::webrtc::RTCVideoRendererView> reCreateNativeRenderer();
    void updateDebugOverlay(const State& state);
    void requestLayoutOnMain();
    void watchdogTick();
    void frameCounterTick();

    MulticastDelegate<VideoViewDelegate> delegates_;
    StateSync<State> _state;
    mutable platform::Mutex rendererMutex_;  // nativeRenderer_ is replaced on main, read on the render thread
    std::shared_ptr<platform::webrtc::RTCVideoRendererView> nativeRenderer_ GUARDED_BY(rendererMutex_);
    std::shared_ptr<TextView> debugTextView_;
    std::shared_ptr<DispatchQueueTimer> renderTimer_;
    std::shared_ptr<DispatchQueueTimer> fpsTimer_;
    int currentFPS_ = 0;  // main queue
    int frameCount_ = 0;  // main queue
};

std::string_view toString(VideoView::LayoutMode mode);
std::string_view toString(VideoView::MirrorMode mode);

}  // namespace pelorix::sdk
