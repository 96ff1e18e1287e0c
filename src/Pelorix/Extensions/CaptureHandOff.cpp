#include "Pelorix/Extensions/CaptureHandOff.h"

#include <cmath>
#include <limits>
#include <variant>

#include "Pelorix/Extensions/PixelBufferExtensions.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Support/Loggable.h"
#include "platform/webrtc/RTCCVPixelBuffer.h"
#include "platform/webrtc/RTCMediaSource.h"

namespace pelorix::sdk {

using platform::webrtc::RTCCVPixelBuffer;
using platform::webrtc::RTCVideoCapturerDelegate;
using platform::webrtc::RTCVideoFrame;
using platform::webrtc::RTCVideoRotation;

namespace {
void warn(std::string_view message, const char* function = __builtin_FUNCTION()) {
    logFor<RTCVideoCapturerDelegate>(message, LogLevel::warning, __FILE__, function);
}
}  // namespace

// Never destroyed: a capture thread still delivering as the process exits reads it after the
// static destructors have run.
const std::set<uint32_t>& supportedCapturePixelFormats() {
    static const auto* formats = new std::set<uint32_t>([] {
        const auto& queue = webRTCQueue();
        if (queue->isHeldByCallingThread()) return RTCCVPixelBuffer::supportedPixelFormats();
        return queue->sync([] { return RTCCVPixelBuffer::supportedPixelFormats(); });
    }());
    return *formats;
}

void capturer(RTCVideoCapturerDelegate& destination, const std::shared_ptr<platform::webrtc::RTCVideoCapturer>& capturer,
              const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer, int64_t timeStampNs,
              RTCVideoRotation rotation, const OnResolveSourceDimensions& onResolveSourceDimensions) {
    if (!pixelBuffer) {
        warn("Failed to capture, pixel buffer not found");
        return;
    }
    const uint32_t format = pixelBuffer->pixelFormatType();
    if (!supportedCapturePixelFormats().contains(format)) {
        warn("Skipping capture for unsupported pixel format: " + toString(format));
        return;
    }
    const Dimensions dimensions(pixelBuffer->width(), pixelBuffer->height());
    if (dimensions.width < 16 || dimensions.height < 16) {
        warn("Skipping capture for dimensions: " + dimensions.description());
        return;
    }
    if (onResolveSourceDimensions) onResolveSourceDimensions(dimensions);

    auto deliver = [&] {
        // NV12 planes go to a destination that takes them as they are with no wrapper around them.
        if (auto planes = RTCCVPixelBuffer::borrowNV12Planes(pixelBuffer)) {
            if (destination.capturerNV12(capturer, *planes, rotation, timeStampNs)) return;
        }
        RTCVideoFrame frame(std::make_shared<RTCCVPixelBuffer>(pixelBuffer), rotation, timeStampNs);
        destination.capturer(capturer, frame);
    };
    // The library's own video source adapts and broadcasts frames under its own locks, as a native
    // capturer's source does, so it takes them on the capturing thread with no hop to another
    // queue. Any other destination (a capture interceptor and the host's hook behind it) is given
    // the frame on the WebRTC queue, and the caller is held until it has been delivered.
    if (dynamic_cast<platform::webrtc::RTCVideoSource*>(&destination)) {
        deliver();
        return;
    }
    const auto& queue = webRTCQueue();
    if (queue->isHeldByCallingThread()) {
        deliver();
    } else {
        queue->sync(deliver);
    }
}

void capturer(RTCVideoCapturerDelegate& destination, const std::shared_ptr<platform::webrtc::RTCVideoCapturer>& capturer,
              const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer,
              const OnResolveSourceDimensions& onResolveSourceDimensions) {
    if (!sampleBuffer || sampleBuffer->numSamples() != 1 || !sampleBuffer->isDataReady()) {
        warn("Failed to capture, buffer is not ready");
        return;
    }
    RTCVideoRotation rotation = RTCVideoRotation::rotation0;
    if (auto orientation = sampleBuffer->attachment(platform::replaykit::RPVideoSampleOrientationKey)) {
        if (const auto* number = std::get_if<int64_t>(&*orientation)) {
            rotation = toRTCRotation(*number);
        } else if (const auto* real = std::get_if<double>(&*orientation)) {
            if (std::isfinite(*real)) rotation = toRTCRotation(static_cast<int64_t>(*real));
        }
    }
    const auto& imageBuffer = sampleBuffer->imageBuffer();
    if (!imageBuffer) {
        warn("Failed to capture, pixel buffer not found");
        return;
    }
    const double ns = sampleBuffer->presentationTimeStamp().seconds() * 1e9;
    // A time that does not fit a 64-bit count of nanoseconds cannot stamp a frame.
    if (!std::isfinite(ns) || ns >= 9.2e18 || ns <= -9.2e18) {
        warn("Failed to capture, invalid presentation time");
        return;
    }
    pelorix::sdk::capturer(destination, capturer, imageBuffer, static_cast<int64_t>(ns), rotation,
                           onResolveSourceDimensions);
}

Dimensions toEncodeSafeDimensions(const Dimensions& dimensions) {
    auto safe = [](int32_t side) -> int32_t {
        if (side <= 16) return 16;
        // Add 1 and clear the lowest bit, in 64 bits so the largest 32-bit side does not overflow;
        // the result is kept within the 32-bit range (the largest even value).
        const int64_t even = (static_cast<int64_t>(side) + 1) & ~int64_t{1};
        return static_cast<int32_t>(std::min<int64_t>(even, std::numeric_limits<int32_t>::max() - 1));
    };
    return Dimensions(safe(dimensions.width), safe(dimensions.height));
}

RTCVideoRotation toRTCRotation(int64_t orientation) {
    switch (orientation) {
        case 5:
        case 8:
            return RTCVideoRotation::rotation90;
        case 6:
        case 7:
            return RTCVideoRotation::rotation270;
        default:
            return RTCVideoRotation::rotation0;
    }
}

}  // namespace pelorix::sdk
