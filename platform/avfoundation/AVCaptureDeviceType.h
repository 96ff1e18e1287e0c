#pragma once

#include <string>

namespace platform::avfoundation {

// The kind of a camera, as the framework's type texts.
using AVCaptureDeviceType = std::string;

inline const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
inline const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInTrueDepthCamera = "AVCaptureDeviceTypeBuiltInTrueDepthCamera";

}  // namespace platform::avfoundation
