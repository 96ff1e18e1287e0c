#pragma once
// Observer of a video capturer. Calls arrive on the capturer's notification queue
// ("pelorix.multicast"), in the order the capturer raised them.

#include <optional>

#include "Pelorix/Types/Dimensions.h"

namespace pelorix::sdk {

class VideoCapturer;
enum class VideoCapturerState;

class VideoCapturerDelegate {
public:
    virtual ~VideoCapturerDelegate() = default;
    // The size of the delivered frames changed; carries the capturer's size when the call runs.
    virtual void capturerDidUpdateDimensions(VideoCapturer& capturer, const std::optional<Dimensions>& dimensions) {}
    // The capture state changed.
    virtual void capturerDidUpdateState(VideoCapturer& capturer, VideoCapturerState state) {}
};

}  // namespace pelorix::sdk
