#pragma once

#include <string>

#include "platform/webrtc/RTCRtpEncodingParameters.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::sdk {

// "RTCRtpEncodingParameters(rid: q, active: true, scaleResolutionDownBy: 4, maxBitrateBps: 120000,
// maxFramerate: 15)"; an absent rid or number prints "nil", a whole scale prints without a point.
std::string description(const platform::webrtc::RTCRtpEncodingParameters& parameters);

// ".connecting", ".open", ".closing", ".closed"; ".unknown" for any other value.
std::string description(platform::webrtc::RTCDataChannelState state);

}  // namespace pelorix::sdk
