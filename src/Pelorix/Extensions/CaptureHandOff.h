#pragma once
// The capture hand-off: how every capturer except the camera hands a frame to its destination
// (the track's RTCVideoSource, or a VideoCaptureInterceptor). The format and size checks and the
// resolve callback run on the caller's thread. A video source takes the frame there too; any other
// destination is given it synchronously on the WebRTC queue (in place when the caller is already
// on that queue). Either way the call returns once the destination has the frame. Frames that
// cannot be taken are dropped with a warning.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "Pelorix/Types/Dimensions.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/replaykit/RPSampleBufferType.h"
#include "platform/webrtc/RTCTypes.h"
#include "platform/webrtc/RTCVideoCapturer.h"

namespace pelorix::sdk {

// The pixel formats a captured frame may have (asked of the WebRTC bridge once, on the WebRTC
// queue). VideoCapturer::supportedPixelFormats() gives the same set.
const std::set<uint32_t>& supportedCapturePixelFormats();

// Called with the frame's own size for every accepted frame, before it is delivered.
using OnResolveSourceDimensions = std::function<void(const Dimensions&)>;

// Pixel-buffer hand-off. Drops buffers of a format the WebRTC wrapper does not take ("Skipping
// capture for unsupported pixel format: ") and buffers with a side under 16 ("Skipping capture
// for dimensions: ").
void capturer(platform::webrtc::RTCVideoCapturerDelegate& destination,
              const std::shared_ptr<platform::webrtc::RTCVideoCapturer>& capturer,
              const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer, int64_t timeStampNs,
              platform::webrtc::RTCVideoRotation rotation, const OnResolveSourceDimensions& onResolveSourceDimensions = {});

// Sample-buffer hand-off: rotation from the orientation attachment, time stamp from the
// presentation time, then the pixel-buffer hand-off with the sample's image buffer.
void capturer(platform::webrtc::RTCVideoCapturerDelegate& destination,
              const std::shared_ptr<platform::webrtc::RTCVideoCapturer>& capturer,
              const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer,
              const OnResolveSourceDimensions& onResolveSourceDimensions = {});

// Each side rounded up to an even number; 16 or less becomes 16.
Dimensions toEncodeSafeDimensions(const Dimensions& dimensions);

// The rotation for an image orientation (EXIF numbering 1...8); 0° for any other number.
platform::webrtc::RTCVideoRotation toRTCRotation(int64_t imagePropertyOrientation);

}  // namespace pelorix::sdk
