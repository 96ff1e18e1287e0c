/*
 * Pins the exact text that description gives for encoding parameters and data channel states.
 * Unset optional values print as nil, and state values outside the enum print as .unknown.
 */
#include <gtest/gtest.h>

#include "Pelorix/Extensions/RTCDescriptions.h"

namespace pelorix::sdk {
namespace {

using platform::webrtc::RTCDataChannelState;
using platform::webrtc::RTCRtpEncodingParameters;

TEST(RTCDescriptions, EncodingParameters) {
    RTCRtpEncodingParameters full;
    full.rid = "q";
    // A whole number prints without a fraction, so 2.0 appears as 2.
    full.scaleResolutionDownBy = 2.0;
    full.maxBitrateBps = 120000;
    full.maxFramerate = 15;
    EXPECT_EQ(description(full),
              "RTCRtpEncodingParameters(rid: q, active: true, scaleResolutionDownBy: 2, maxBitrateBps: 120000, "
              "maxFramerate: 15)");

    RTCRtpEncodingParameters fractional = full;
    // 640 / 240 has no exact binary value; the text must carry the 17 significant digits
    // 2.6666666666666665 and not a rounded 2.66667.
    fractional.scaleResolutionDownBy = 640.0 / 240.0;
    fractional.isActive = false;
    EXPECT_EQ(description(fractional),
              "RTCRtpEncodingParameters(rid: q, active: false, scaleResolutionDownBy: 2.6666666666666665, "
              "maxBitrateBps: 120000, maxFramerate: 15)");

    RTCRtpEncodingParameters empty;
    EXPECT_EQ(description(empty),
              "RTCRtpEncodingParameters(rid: nil, active: true, scaleResolutionDownBy: nil, maxBitrateBps: nil, "
              "maxFramerate: nil)");
}

TEST(RTCDescriptions, DataChannelStates) {
    EXPECT_EQ(description(RTCDataChannelState::connecting), ".connecting");
    EXPECT_EQ(description(RTCDataChannelState::open), ".open");
    EXPECT_EQ(description(RTCDataChannelState::closing), ".closing");
    EXPECT_EQ(description(RTCDataChannelState::closed), ".closed");
    // 7 and -1 lie above and below the named states, so both ends of the fallback are covered.
    EXPECT_EQ(description(static_cast<RTCDataChannelState>(7)), ".unknown");
    EXPECT_EQ(description(static_cast<RTCDataChannelState>(-1)), ".unknown");
}

}  // namespace
}  // namespace pelorix::sdk
