// Uses each piece the package offers to host code through its installed headers and libraries:
// a header left out of the install fails this build, a library left out fails its link, and each
// use checks what it got.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include <opencv2/core.hpp>

#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"
#include "OlvexPelorixCallModule/internal/provider/pip/SampleBufferVideoCallView.h"
#include "Pelorix/Broadcast/BroadcastScreenCapturer.h"
#include "Pelorix/Broadcast/Uploader/DarwinNotificationCenter.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/CaptureHandOff.h"
#include "Pelorix/Extensions/PixelBufferExtensions.h"
#include "Pelorix/Support/iOSDisplayLink.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Capturers/VideoCaptureInterceptor.h"
#include "Pelorix/Types/Identity.h"
#include "Pelorix/Types/Options/DataPublishOptions.h"
#include "Pelorix/Types/ScreenShareSource.h"
#include "platform/coreimage/CIImage.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace pelorix::sdk;
namespace media = platform::media;
namespace webrtc = platform::webrtc;

namespace {

// Counts failed checks rather than stopping at the first, so one run reports on every piece. main
// turns it into the exit status at the end.
int failures = 0;

// Prints a line for a pass as well as a failure, so the output shows how far the program got if a
// later call crashes.
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) ++failures;
}

}  // namespace

int main() {
    auto room = Room::make();
    check(room->connectionState() == ConnectionState::disconnected(), "room");

    // `image` is tested before it is dereferenced: without one, `blurred` stays empty and the
    // check fails instead of the program crashing.
    auto image = platform::coreimage::CIImage::fromMat(cv::Mat(16, 16, CV_8UC4, cv::Scalar(10, 20, 30, 255)));
    auto blurred = image ? olvex::callmodule::blurredBackground(*image) : std::nullopt;
    check(blurred.has_value(), "blurred background");

    const Identity identity("alice", std::nullopt);
    check(identity.identity == "alice" && !identity.publish, "identity");
    check(ScreenShareSource::window(7).kind() == ScreenShareSource::Kind::window, "screen share source");
    check(DataPublishOptions("chat").name() == "chat", "data publish options");
    // 1279 goes up to 1280 and 15 up to 16: both sides come out even and neither is cut.
    check(toEncodeSafeDimensions(Dimensions(1279, 15)) == Dimensions(1280, 16), "encode-safe dimensions");

    // A bi-planar 32x32 buffer from flat bytes and back (the bytes hold more than its two planes
    // need; the rest is ignored), and a BGRA buffer into a sample buffer.
    std::vector<uint8_t> bytes(64 * 32 * 2);
    // The pattern repeats after 251 bytes, which is no multiple of the 32-byte row, so rows or
    // planes put in the wrong place would not compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    const auto planar = pixelBufferFrom(bytes, 32, 32, media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    const auto flat = dataFromPixelBuffer(planar);
    // 32 * 48 is the full-size first plane, 32 * 32 = 1024 bytes, plus the half-height interleaved
    // chroma plane, 32 * 16 = 512. std::equal takes its length from `flat`, so `bytes` must hold
    // at least as many bytes.
    check(planar && flat.size() >= 32 * 48 && std::equal(flat.begin(), flat.end(), bytes.begin()),
          "pixel buffer from and to data");
    // Empty input must still give a buffer of the asked size. The capturer below is fed this same
    // one.
    const auto pixelBuffer = pixelBufferFrom({}, 32, 32, media::kCVPixelFormatType_32BGRA);
    check(pixelBuffer && sampleBufferFrom(pixelBuffer) != nullptr, "sample buffer from pixel buffer");

    // Nothing observes the post here; the check covers only the name that belongs to the
    // notification.
    DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastStarted);
    check(darwinNotificationName(DarwinNotification::broadcastStarted) == "iOS_BroadcastStarted",
          "darwin notification");

    // A buffer capturer whose frames pass the host's interceptor on their way to its video source.
    std::promise<Dimensions> intercepted;
    // The promise is captured by reference, so it has to outlive the interceptor. A second
    // set_value would throw, hence the once_flag, which can be neither copied nor moved and so
    // sits behind a shared_ptr to keep the lambda copyable.
    auto interceptor = std::make_shared<VideoCaptureInterceptor>(
        [&intercepted, once = std::make_shared<std::once_flag>()](const webrtc::RTCVideoFrame& frame,
                                                                  const VideoCaptureInterceptor::CaptureFunc& capture) {
            std::call_once(*once, [&] { intercepted.set_value(Dimensions(frame.width(), frame.height())); });
            capture(frame);
        });
    auto capturer = std::make_shared<BufferCapturer>(std::make_shared<webrtc::RTCVideoCapturer>(), interceptor,
                                                     BufferCaptureOptions(Dimensions(32, 32), 15));
    capturer->capture(pixelBuffer, 0, webrtc::RTCVideoRotation::rotation0);
    auto seen = intercepted.get_future();
    // get() runs only once the wait reports ready: if no frame reached the interceptor, the check
    // fails after 10 s instead of blocking for ever.
    check(seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready && seen.get() == Dimensions(32, 32),
          "capture interceptor");

    auto broadcastTrack = createBroadcastScreenCapturerTrack("screen_share", Track::Source::screenShareVideo,
                                                             ScreenShareCaptureOptions());
    check(broadcastTrack != nullptr, "broadcast screen capturer track");

    // The view and the display link are made, used and destroyed inside the block, on the main
    // queue; sync hands its bool back to this thread.
    const bool viewsMade = platform::dispatch::DispatchQueue::main()->sync([] {
        auto view =
            std::make_shared<olvex::callmodule::SampleBufferVideoCallView>(platform::uikit::CGRect{0, 0, 64, 64});
        iOSDisplayLink displayLink;
        displayLink.setOnFrame([](const DisplayLinkFrame&) {});
        return view->sampleBufferDisplayLayer() != nullptr && displayLink.onFrame() != nullptr;
    });
    check(viewsMade, "sample buffer view and display link");

    // The status is 0 or 1 rather than the count, as POSIX keeps only the low 8 bits of it and 256
    // failures would read as success.
    std::printf("%s\n", room->description().c_str());
    return failures == 0 ? 0 : 1;
}
