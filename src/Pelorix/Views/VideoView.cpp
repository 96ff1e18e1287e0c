/*
 * Shows a video track in a native view and keeps track, renderer, layout and delegates in step.
 * Setters write one guarded state; each write runs a change handler that queues view work on the
 * main queue, starts or suspends timers and notifies delegates. Attaching creates a renderer and
 * registers the view with the track, after which frames arrive on the render thread, are drawn,
 * and are recorded back into the state. Layout then places the renderer from the track's
 * dimensions. A watchdog clears the rendering flag when frames stop.
 */
#include "Pelorix/Views/VideoView.h"

#include <string>

#include "Pelorix/Track/Capturers/CameraCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Track/VideoTrack.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/metalkit/MTLDevice.h"
#include "platform/webrtc/RTCEAGLVideoView.h"
#include "platform/webrtc/RTCMTLVideoView.h"

namespace pelorix::sdk {

using platform::dispatch::Clock;
using platform::dispatch::DispatchQueue;
using platform::uikit::CGRect;
using platform::uikit::CGSize;
using platform::uikit::UIColor;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoRendererView;
using platform::webrtc::RTCVideoRotation;

namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

// Gives null both for an empty pointer and for a track of another kind. The raw result is valid
// only while the caller holds the shared pointer.
VideoTrack* asVideoTrack(const std::shared_ptr<Track>& track) { return dynamic_cast<VideoTrack*>(track.get()); }

std::string sizeText(CGSize s) { return "(" + std::to_string(s.width) + ", " + std::to_string(s.height) + ")"; }

}  // namespace

std::shared_ptr<platform::metalkit::MTKView> asMetalView(const platform::uikit::UIView& view) {
    // Looks at direct subviews only and takes the first match; a Metal view nested deeper isn't
    // found.
    for (const auto& subview : view.subviews()) {
        if (auto metal = std::dynamic_pointer_cast<platform::metalkit::MTKView>(subview)) return metal;
    }
    return nullptr;
}

std::optional<VideoView::LayoutMode> VideoView::layoutModeFromRawValue(int64_t raw) {
    // The range check comes before the cast, so a stored or foreign number can't become a mode
    // without a name.
    if (raw == 0 || raw == 1) return static_cast<LayoutMode>(raw);
    return std::nullopt;
}

std::optional<VideoView::MirrorMode> VideoView::mirrorModeFromRawValue(int64_t raw) {
    if (raw >= 0 && raw <= 2) return static_cast<MirrorMode>(raw);
    return std::nullopt;
}

std::string_view toString(VideoView::LayoutMode mode) { return mode == VideoView::LayoutMode::fill ? "fill" : "fit"; }

std::string_view toString(VideoView::MirrorMode mode) {
    switch (mode) {
        case VideoView::MirrorMode::automatic: return "auto";
        case VideoView::MirrorMode::off: return "off";
        case VideoView::MirrorMode::mirror: return "mirror";
    }
    return "unknown";
}

// --- Construction -------------------------------------------------------------------------------

VideoView::VideoView(CGRect frame)
    : NativeView(frame),
      delegates_("pelorix.multicast"),
      _state(State{}),
      fpsTimer_(std::make_shared<DispatchQueueTimer>(1.0, DispatchQueue::main())) {
    // Runs before install() sets the change handler, so the initial size is stored without a
    // delegate notification.
    _state.mutate([&](State& s) { s.viewSize = frame.size; });
    setClipsToBounds(true);
}

std::shared_ptr<VideoView> VideoView::create(CGRect frame) {
    auto view = std::shared_ptr<VideoView>(new VideoView(frame));
    // Must follow the construction of the shared_ptr: install() takes a weak reference to the
    // view, which doesn't exist while the constructor is running.
    view->install();
    return view;
}

void VideoView::install() {
    // The view owns its state and timers, and their handlers point back at the view. Strong
    // references here would form a cycle and the destructor would never run.
    std::weak_ptr<VideoView> weak = weakSelf();
    _state.setOnMutate([weak](const State& newState, const State& oldState) {
        if (auto view = weak.lock()) view->onStateChange(newState, oldState);
    });
    // Only set up here; onStateChange starts it when rendering begins and suspends it when
    // rendering ends.
    renderTimer_ = std::make_shared<DispatchQueueTimer>(0.1);
    renderTimer_->setHandler([weak] {
        if (auto view = weak.lock()) view->watchdogTick();
    });
    fpsTimer_->setHandler([weak] {
        if (auto view = weak.lock()) view->frameCounterTick();
    });
}

std::shared_ptr<VideoView> VideoView::fromCoder(const platform::uikit::NSCoder& coder) {
    NativeView::fromCoder(coder);
    // The base call's result is dropped, so no view can be obtained by decoding.
    return nullptr;
}

VideoView::~VideoView() { log(); }

// --- Properties ---------------------------------------------------------------------------------

std::shared_ptr<Track> VideoView::track() const { return _state.read([](const State& s) { return s.track.lock(); }); }

void VideoView::setTrack(const std::shared_ptr<Track>& track) {
    std::shared_ptr<Track> accepted = track;
    // A track that isn't video is logged and then treated like null, so passing one also clears
    // the track shown before.
    if (accepted && !asVideoTrack(accepted)) {
        log("not a video track: " + accepted->description(), LogLevel::error);
        accepted.reset();
    }
    _state.mutate([&](State& s) {
        // Only a different track resets the render progress; setting the same one again keeps it.
        // The reset and the new track share one write, so the change handler sees a single
        // transition and never a new track with the old track's progress. Clearing rendererSize
        // makes adaptiveStreamSize() report 0x0 until the next layout.
        if (s.track.lock() != accepted) {
            s.renderDate.reset();
            s.didRenderFirstFrame = false;
            s.isRendering = false;
            s.rendererSize.reset();
        }
        s.track = accepted;
    });
}

bool VideoView::isEnabled() const { return _state.get(&State::isEnabled); }
void VideoView::setEnabled(bool enabled) { _state.mutate([&](State& s) { s.isEnabled = enabled; }); }

bool VideoView::isHidden() const { return _state.get(&State::isHidden); }

void VideoView::setHidden(bool hidden) {
    _state.mutate([&](State& s) { s.isHidden = hidden; });
    // The state changes at once, on the caller's thread, while the native view may be touched only
    // on the main queue and follows later. Until then isHidden() already returns the new value.
    DispatchQueue::main()->async([weak = weakSelf(), hidden] {
        if (auto view = weak.lock()) view->UIView::setHidden(hidden);
    });
}

bool VideoView::debugMode() const { return _state.get(&State::debugMode); }
void VideoView::setDebugMode(bool on) { _state.mutate([&](State& s) { s.debugMode = on; }); }
VideoView::LayoutMode VideoView::layoutMode() const { return _state.get(&State::layoutMode); }
void VideoView::setLayoutMode(LayoutMode mode) { _state.mutate([&](State& s) { s.layoutMode = mode; }); }
VideoView::MirrorMode VideoView::mirrorMode() const { return _state.get(&State::mirrorMode); }
void VideoView::setMirrorMode(MirrorMode mode) { _state.mutate([&](State& s) { s.mirrorMode = mode; }); }
std::optional<RTCVideoRotation> VideoView::rotationOverride() const { return _state.get(&State::rotationOverride); }
void VideoView::setRotationOverride(std::optional<RTCVideoRotation> rotation) {
    _state.mutate([&](State& s) { s.rotationOverride = rotation; });
}
bool VideoView::isRendering() const { return _state.get(&State::isRendering); }
bool VideoView::didRenderFirstFrame() const { return _state.get(&State::didRenderFirstFrame); }

bool VideoView::adaptiveStreamIsEnabled() const {
    // Before the first layout the view has no settled size to report, so didLayout is part of the
    // condition.
    return _state.read([](const State& s) { return s.didLayout && !s.isHidden && s.isEnabled; });
}

platform::webrtc::RTCSize VideoView::adaptiveStreamSize() const {
    auto size = _state.get(&State::rendererSize).value_or(CGSize{});
    return {size.width, size.height};
}

std::shared_ptr<RTCVideoRendererView> VideoView::nativeRenderer() const {
    // Returns a counted reference taken under the lock. The render thread can go on using it even
    // if the main queue swaps or removes the renderer in the meantime.
    std::lock_guard lock(rendererMutex_);
    return nativeRenderer_;
}

// --- Change handling (inside each state write) --------------------------------------------------

void VideoView::onStateChange(const State& newState, const State& oldState) {
    // Runs inside the state write, so it works from the two snapshots it is given and queues what
    // needs the main queue instead of doing it here.
    const bool renderingChanged = newState.shouldRender() != oldState.shouldRender();
    const bool trackChanged = newState.track.lock() != oldState.track.lock();
    std::weak_ptr<VideoView> weak = weakSelf();

    if (renderingChanged || trackChanged) {
        // Both snapshots travel with the block. The main queue runs blocks in order, so quick
        // changes from track A to B to C are replayed as A to B and then B to C, each detaching
        // the track its predecessor attached.
        DispatchQueue::main()->async([weak, oldState, newState] {
            if (auto view = weak.lock()) view->attachDetach(oldState, newState);
        });
    }

    if (newState.isRendering != oldState.isRendering) {
        log(std::string("isRendering ") + boolText(oldState.isRendering) + " -> " + boolText(newState.isRendering));
        if (newState.isRendering) {
            // The watchdog is needed only while frames are expected; it is what later turns
            // isRendering off again.
            renderTimer_->restart();
        } else {
            renderTimer_->suspend();
        }
        const bool value = newState.isRendering;
        delegates_.notify(
            [weak, value](VideoViewDelegate& d) {
                // The delegate may be called after this write has ended, so it gets the captured
                // value and is skipped if the view is gone by then.
                if (auto view = weak.lock()) d.videoViewDidUpdateIsRendering(*view, value);
            },
            [value] { return std::string("videoView.didUpdate isRendering: ") + boolText(value); });
    }

    if (newState.viewSize != oldState.viewSize) {
        const CGSize size = newState.viewSize;
        delegates_.notify(
            [weak, size](VideoViewDelegate& d) {
                if (auto view = weak.lock()) d.videoViewDidUpdateSize(*view, size);
            },
            [size] { return "videoView.didUpdate viewSize: " + sizeText(size); });
    }

    // Lists what changes the renderer's geometry, its transform or the debug overlay. The fields
    // viewSize, rendererSize and didLayout are missing because performLayout() writes them itself;
    // reacting to them would make a layout pass request another one.
    if (newState.debugMode != oldState.debugMode || newState.layoutMode != oldState.layoutMode ||
        newState.mirrorMode != oldState.mirrorMode || newState.rotationOverride != oldState.rotationOverride ||
        newState.didRenderFirstFrame != oldState.didRenderFirstFrame || renderingChanged || trackChanged) {
        requestLayoutOnMain();
    }

    if (newState.debugMode != oldState.debugMode) {
        if (newState.debugMode) {
            fpsTimer_->restart();
        } else {
            fpsTimer_->suspend();
        }
    }
}

void VideoView::requestLayoutOnMain() {
    DispatchQueue::main()->async([weak = weakSelf()] {
        if (auto view = weak.lock()) view->setNeedsLayout();
    });
}

// --- Attach and detach (main queue) -------------------------------------------------------------

void VideoView::attachDetach(const State& oldState, const State& newState) {
    // Detaches the old track completely before it attaches the new one. When only visibility
    // changed, both snapshots hold the same track: it is detached, and attached again only if the
    // new state should render.
    auto me = self();
    if (auto oldTrack = oldState.track.lock()) {
        auto* video = asVideoTrack(oldTrack);
        if (video) video->remove(me);
        std::shared_ptr<RTCVideoRendererView> renderer;
        {
            // The renderer is taken out under the lock and removed from the view after it. From
            // this point renderFrame() finds no renderer and skips its frames.
            std::lock_guard lock(rendererMutex_);
            renderer = std::move(nativeRenderer_);
        }
        if (renderer) {
            log("removing nativeRenderer");
            renderer->removeFromSuperview();
        }
        if (auto local = std::dynamic_pointer_cast<LocalVideoTrack>(oldTrack)) {
            if (auto capturer = local->capturer()) capturer->remove(std::static_pointer_cast<VideoCapturerDelegate>(me));
        }
        // The notification may be delivered later, so weak references keep it from prolonging the
        // life of the track or the view.
        std::weak_ptr<Track> weakTrack = oldTrack;
        std::weak_ptr<VideoView> weakView = me;
        TrackInternals::delegates(*oldTrack).notify(
            [weakTrack, weakView](TrackDelegate& d) {
                auto track = weakTrack.lock();
                auto view = weakView.lock();
                if (track && view) d.trackDidDetach(*asVideoTrack(track), *view);
            },
            [text = description()] { return "track.didDetach videoView: " + text; });
    }

    auto newTrack = newState.track.lock();
    // The exit for a pure detach: no new track, or a view that shouldn't render now.
    if (!newTrack || !newState.shouldRender()) return;
    auto* video = asVideoTrack(newTrack);
    if (!video) return;
    // The renderer has to exist before the view is added to the track, since frames may arrive
    // from then on and renderFrame() drops them while there is none.
    auto renderer = reCreateNativeRenderer();
    video->add(me);
    // Shows the last known picture at once instead of an empty view until the next frame. It goes
    // straight to the renderer, so didRenderFirstFrame and isRendering stay as they are.
    if (auto frame = newTrack->videoFrame()) {
        log("rendering cached frame tack: " + newTrack->sid().value_or("nil"));
        renderer->renderFrame(frame);
        setNeedsLayout();
    }
    if (auto local = std::dynamic_pointer_cast<LocalVideoTrack>(newTrack)) {
        // Registers for capturer state changes, which lead to a new layout in
        // capturerDidUpdateState().
        if (auto capturer = local->capturer()) capturer->add(std::static_pointer_cast<VideoCapturerDelegate>(me));
    }
    std::weak_ptr<Track> weakTrack = newTrack;
    std::weak_ptr<VideoView> weakView = me;
    TrackInternals::delegates(*newTrack).notify(
        [weakTrack, weakView](TrackDelegate& d) {
            auto track = weakTrack.lock();
            auto view = weakView.lock();
            if (track && view) d.trackDidAttach(*asVideoTrack(track), *view);
        },
        [text = description()] { return "track.didAttach videoView: " + text; });
}

std::shared_ptr<RTCVideoRendererView> VideoView::reCreateNativeRenderer() {
    auto renderer = createNativeRendererView();
    // The new renderer goes in before the old one comes out, and takes over its frame, so the
    // picture area is neither empty nor misplaced until the next layout.
    addSubview(renderer);
    std::shared_ptr<RTCVideoRendererView> previous;
    {
        std::lock_guard lock(rendererMutex_);
        previous = std::exchange(nativeRenderer_, renderer);
    }
    if (previous) {
        renderer->setFrame(previous->frame());
        previous->removeFromSuperview();
    }
    // A newly added subview lies on top, so the debug text has to be raised above it again.
    if (debugTextView_) bringSubviewToFront(debugTextView_);
    return renderer;
}

std::shared_ptr<RTCVideoRendererView> VideoView::createNativeRendererView() {
    logFor<VideoView>("Using RTCEAGLVideoView for VideoView's Renderer");
    auto view = std::make_shared<platform::webrtc::RTCEAGLVideoView>();
    view->setContentMode(platform::uikit::UIViewContentMode::scaleAspectFit);
    // The frame rate can be set only on an inner Metal view; if the renderer has none among its
    // subviews, this step is skipped.
    if (auto metal = asMetalView(*view)) {
        metal->setContentMode(platform::uikit::UIViewContentMode::scaleAspectFit);
        logFor<VideoView>("preferredFramesPerSecond = 60");
        metal->setPreferredFramesPerSecond(60);
    }
    return view;
}

bool VideoView::isMetalAvailable() { return platform::metalkit::MTLCreateSystemDefaultDevice() != nullptr; }

// --- Frames (render thread) ---------------------------------------------------------------------

void VideoView::setSize(platform::webrtc::RTCSize size) {
    if (auto renderer = nativeRenderer()) renderer->setSize(size);
}

void VideoView::renderFrame(const std::optional<RTCVideoFrame>& frame) {
    // One copy serves the whole call, so a setter running on another thread can't change the rules
    // halfway through a frame.
    const State state = _state.readCopy();
    auto renderer = nativeRenderer();
    if (!state.shouldRender() || !renderer) {
        log("canRender is false, skipping render...");
        return;
    }
    bool needsLayout = false;
    auto leave = [&] {
        // Layout is requested at the end, after the frame has been handed to the renderer, and
        // only if storing the track's dimensions reported a need for it.
        if (needsLayout) requestLayoutOnMain();
    };

    if (!frame) {
        // A null frame clears the track's dimensions and skips the size check below, but is still
        // passed on to the renderer.
        if (auto track = this->track()) needsLayout = TrackInternals::set(*track, std::optional<Dimensions>{});
    } else {
        const RTCVideoRotation rotation = state.rotationOverride.value_or(frame->rotation());
        Dimensions dimensions(frame->width(), frame->height());
        // A quarter turn exchanges the sides: a 1280x720 frame at rotation90 is laid out as
        // 720x1280. An override set on the view takes precedence over the frame's own rotation.
        if (rotation == RTCVideoRotation::rotation90 || rotation == RTCVideoRotation::rotation270) {
            std::swap(dimensions.width, dimensions.height);
        }
        // Both sides must be at least 8, so 640x7 is skipped. Such a frame doesn't refresh
        // renderDate, and a run of them lets the watchdog end the rendering state.
        if (dimensions.width < 8 || dimensions.height < 8) {
            log("skipping render for dimension " + dimensions.description(), LogLevel::warning);
            leave();
            return;
        }
        if (auto track = this->track())
            needsLayout = TrackInternals::set(*track, std::optional<Dimensions>(dimensions));
    }

    renderer->renderFrame(frame);
    // Stores the frame on the track, where attachDetach() picks it up as the first picture for a
    // view attached later.
    if (auto track = this->track()) TrackInternals::set(*track, std::optional<RTCVideoFrame>(frame));

    const double now = Clock::now();
    // Queued, so the render thread doesn't wait for the change handler. The date is taken before
    // queuing and marks the drawing, not the write.
    _state.mutateAsync([now](State& s) {
        s.didRenderFirstFrame = true;
        s.isRendering = true;
        s.renderDate = now;
    });

    // From the copy taken above: reading the state again here would wait for the write just queued.
    if (state.debugMode) {
        // frameCount_ has no lock: it is raised here and read and reset in frameCounterTick(),
        // both on the main queue.
        DispatchQueue::main()->async([weak = weakSelf()] {
            if (auto view = weak.lock()) ++view->frameCount_;
        });
    }
    leave();
}

void VideoView::capturerDidUpdateState(VideoCapturer&, VideoCapturerState state) {
    // The camera position that decides automatic mirroring may have changed by the time capture
    // starts, so the transform is worked out again.
    if (state == VideoCapturerState::started) requestLayoutOnMain();
}

// --- Layout (main queue) ------------------------------------------------------------------------

const platform::uikit::CATransform3D& VideoView::mirrorTransform() {
    // A horizontal scale of -1 swaps left and right and leaves the height alone.
    static const auto transform = platform::uikit::CATransform3DMakeScale(-1.0, 1.0, 1.0);
    return transform;
}

bool VideoView::shouldMirror() const {
    switch (mirrorMode()) {
        case MirrorMode::mirror:
            return true;
        case MirrorMode::automatic: {
            // Only a local front camera is mirrored, by the position its capturer is asked for.
            auto local = std::dynamic_pointer_cast<LocalVideoTrack>(track());
            // A remote track, a missing capturer and a capturer that isn't a camera all end as
            // null here, and so give no mirroring.
            auto camera = local ? std::dynamic_pointer_cast<CameraCapturer>(local->capturer()) : nullptr;
            return camera && camera->options().position() == platform::avfoundation::AVCaptureDevicePosition::front;
        }
        default:
            return false;
    }
}

void VideoView::performLayout() {
    const State state = _state.readCopy();

    // The overlay is handled before the track is examined, so it appears, or goes away, even when
    // there is nothing to lay out.
    if (state.debugMode) {
        updateDebugOverlay(state);
    } else if (debugTextView_) {
        debugTextView_->removeFromSuperview();
        debugTextView_.reset();
    }

    auto track = state.track.lock();
    std::optional<Dimensions> dimensions = track ? track->dimensions() : std::nullopt;
    if (!track) {
        log("track is nil, cannot layout without track", LogLevel::warning);
    } else if (!dimensions) {
        log("dimensions are nil, cannot layout without dimensions, track: " + track->description(), LogLevel::warning);
    } else {
        const double W = frame().size.width, H = frame().size.height;
        const double w = dimensions->width, h = dimensions->height;
        // Each ratio is the scale at which the video would exactly span that side. Take a 640x320
        // video in a 320x320 view: wRatio is 0.5 and hRatio is 1. Equal ratios need no branch,
        // because the full view size already has the right shape.
        const double wRatio = W / w, hRatio = H / h;
        CGSize size{W, H};
        // Fill uses the larger ratio, so no gap remains and the excess is cut off by the clipping
        // set in the constructor. The example gives 640x320 with x at -160.
        if (state.layoutMode == LayoutMode::fill) {
            if (wRatio < hRatio) {
                size = {hRatio * w, H};
            } else if (hRatio < wRatio) {
                size = {W, wRatio * h};
            }
        } else {
            // Fit uses the smaller ratio, so the whole picture stays visible with bars beside it.
            // The example gives 320x160 with y at 80.
            if (hRatio < wRatio) {
                size = {hRatio * w, H};
            } else if (wRatio < hRatio) {
                size = {W, wRatio * h};
            }
        }
        const double x = (frame().size.width - size.width) / 2, y = (frame().size.height - size.height) / 2;

        // Writes only a changed size, so repeated layout passes with the same geometry queue no
        // state writes.
        if (!state.rendererSize || *state.rendererSize != size) {
            _state.mutateAsync([size](State& s) { s.rendererSize = size; });
        }
        if (auto renderer = nativeRenderer()) {
            renderer->setFrame(CGRect(x, y, size.width, size.height));
            if (auto metal = std::dynamic_pointer_cast<platform::webrtc::RTCMTLVideoView>(renderer)) {
                metal->setRotationOverride(state.rotationOverride
                                               ? std::optional<int>(static_cast<int>(*state.rotationOverride))
                                               : std::nullopt);
            }
            // The identity transform is set explicitly; otherwise a renderer mirrored earlier
            // would stay mirrored after the mode or camera changed.
            renderer->layer().setTransform(shouldMirror() ? mirrorTransform() : platform::uikit::CATransform3DIdentity);
        }
    }

    const CGSize viewSize = frame().size;
    // Reached without a track too, so the view's size is always recorded. The didLayout test
    // forces the first write even if the size still equals the one given at construction; without
    // it adaptiveStreamIsEnabled() would stay false.
    if (viewSize != state.viewSize || !state.didLayout) {
        _state.mutateAsync([viewSize](State& s) {
            s.viewSize = viewSize;
            s.didLayout = true;
        });
    }
}

void VideoView::updateDebugOverlay(const State& state) {
    auto track = state.track.lock();
    const std::string sid = track ? track->sid().value_or("nil") : "nil";
    // A missing track or missing dimensions are shown as 0x0.
    const Dimensions dimensions = (track ? track->dimensions() : std::nullopt).value_or(Dimensions(0, 0));
    const size_t viewCount = track ? track->videoRenderers().size() : 0;

    // Created on first use and reused by later passes; performLayout() drops it when debug mode
    // ends.
    if (!debugTextView_) {
        debugTextView_ = std::make_shared<TextView>();
        addSubview(debugTextView_);
    }
    std::string text;
    text += "#" + std::to_string(hashValue()) + "\n";
    text += sid + "\n";
    text += std::to_string(dimensions.width) + "x" + std::to_string(dimensions.height) + "\n";
    text += std::string("enabled: ") + boolText(isEnabled()) + "\n";
    text += std::string("firstFrame: ") + boolText(state.didRenderFirstFrame) + "\n";
    text += std::string("isRendering: ") + boolText(state.isRendering) + "\n";
    text += "viewCount: " + std::to_string(viewCount) + "\n";
    // The frame count of the last completed timer interval, not of the one still running.
    text += "FPS: " + std::to_string(currentFPS_) + "\n";
    debugTextView_->setText(text);
    debugTextView_->setFrame(bounds());
    // Green means the state currently permits rendering, red that it doesn't.
    const UIColor border = state.shouldRender() ? UIColor::green_() : UIColor::red_();
    debugTextView_->layer().setBorderColor(border.withAlphaComponent(0.5));
    debugTextView_->layer().setBorderWidth(3.0);
}

// --- Timers -------------------------------------------------------------------------------------

void VideoView::watchdogTick() {
    if (!_state.get(&State::isRendering)) return;
    auto renderDate = _state.get(&State::renderDate);
    if (!renderDate) return;
    // If the last frame was drawn at 10.0, a tick at 11.9 changes nothing and one at 12.0 ends
    // rendering. That write runs the change handler, which suspends this timer and tells the
    // delegates. The next drawn frame sets the flag and starts the timer again.
    if (Clock::now() - *renderDate >= 2.0) {
        _state.mutate([](State& s) { s.isRendering = false; });
    }
}

void VideoView::frameCounterTick() {
    // The timer fires once per second, so the frames counted since the last tick are the rate. The
    // reset starts the next interval, and the layout request redraws the overlay with the new
    // figure.
    currentFPS_ = frameCount_;
    frameCount_ = 0;
    setNeedsLayout();
}

}  // namespace pelorix::sdk
