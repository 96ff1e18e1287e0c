#pragma once

namespace platform::avfoundation {

// Which camera of the device: the raw values are the platform's.
enum class AVCaptureDevicePosition { unspecified = 0, back = 1, front = 2 };

}  // namespace platform::avfoundation
