#pragma once
// What a video track shows, as a sender's encoder should treat it: `detailed` and `text` are
// encoded as screen content (sharpness kept, frames not dropped after a large key frame), `fluid`
// and `none` as camera video. A track's hint is `none` until it is set.

#include "platform/webrtc/RTCMediaStreamTrack.h"

namespace platform::webrtc {

enum class RTCVideoContentHint : int { none = 0, fluid = 1, detailed = 2, text = 3 };

RTCVideoContentHint contentHint(const RTCVideoTrack& track);
void setContentHint(RTCVideoTrack& track, RTCVideoContentHint hint);

}  // namespace platform::webrtc
