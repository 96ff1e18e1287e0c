#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Broadcast/SocketConnectionFrameReader.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Types/Options/ScreenShareCaptureOptions.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// A buffer capturer fed by the host's broadcast upload extension: while started it owns a frame
// reader and, through it, the socket server in the app group's container; every frame the reader
// decodes goes to the track's video source through the capture hand-off, with the buffer
// capturer's output-size rule.
//
// Threads: startCapture() and stopCapture() chain on the capturer's queue and set the socket up and
// take it down on the main queue; frames arrive on the server's stream thread.
class BroadcastScreenCapturer : public BufferCapturer {
public:
    using BufferCapturer::BufferCapturer;
    ~BroadcastScreenCapturer() override;

    // Resolves true when a frame reader was made, also when its server could not open; false when
    // the capture was already started, or there is no app group (text under "RTCAppGroupIdentifier")
    // or container. After resolving, `dimensions` is the screen's size fitted to the options.
    Promise<bool> startCapture() override;
    // Resolves true when a started capture with a frame reader stopped.
    Promise<bool> stopCapture() override;

    std::shared_ptr<SocketConnectionFrameReader> frameReader() const;

    // The main screen's size in points, from which the first dimensions are made. Hosts set it;
    // the default is the stand-in screen's 390 x 844.
    static void setMainScreenSizeProvider(std::function<Dimensions()> provider);
    static Dimensions mainScreenSize();

private:
    static std::optional<std::string> lookUpAppGroupIdentifier();
    static std::optional<std::string> filePathForIdentifier(const std::string& identifier);
    void handOff(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer,
                 platform::webrtc::RTCVideoRotation rotation);

    mutable platform::Mutex readerMutex_;
    std::shared_ptr<SocketConnectionFrameReader> frameReader_ GUARDED_BY(readerMutex_);
};

// The track of a broadcast screen share: a new screencast video source, a BroadcastScreenCapturer
// with the screen-share options' size and frame rate feeding it, and an enabled video track on it.
// Nothing is started. Blocks on the WebRTC queue; not callable from it.
std::shared_ptr<LocalVideoTrack> createBroadcastScreenCapturerTrack(const std::string& name, Track::Source source,
                                                                    const ScreenShareCaptureOptions& options);

}  // namespace pelorix::sdk
