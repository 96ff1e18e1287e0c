#pragma once
// A local video track's sender, set up the way a test that tells simulcast layers apart needs it.

#include <exception>

#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::testing {

// Makes the sender keep the sizes of its layers when the machine is busy: the encoder lowers the
// frame rate instead of scaling its input down (1280x720 to 960x540, say), so each layer can be
// told by its size. The room may write the parameters meanwhile; a write that crossed one is made
// again. The error of the last write, or null.
inline std::exception_ptr keepLayerSizes(platform::webrtc::RTCRtpSender& sender) {
    std::exception_ptr error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto parameters = sender.parameters();
        parameters.degradationPreference = platform::webrtc::RTCDegradationPreference::maintainResolution;
        error = sender.setParameters(parameters);
        if (!error || !platform::webrtc::RTCRtpSender::isStaleWrite(error)) break;
    }
    return error;
}

}  // namespace pelorix::testing
