#pragma once
// A track that a participant publishes, as the server receives it on that participant's publisher
// connection: the server's TrackInfo and the received media. A simulcast video track has one
// received track per layer id ("q", "h", "f"); a track sent as one stream has one under "".
// Immutable once made; shared between the media sessions that forward it.

#include <map>
#include <memory>
#include <string>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"

namespace pelorix::devserver {

struct PublishedTrack {
    std::string room;
    std::string participantSid;
    pelorix::TrackInfo info;
    std::shared_ptr<platform::webrtc::RTCAudioTrack> audio;
    std::map<std::string, std::shared_ptr<platform::webrtc::RTCVideoTrack>> video;  // by layer id

    const std::string& sid() const { return info.sid(); }
    // The stream id under which the track is forwarded: "<participant sid>|<track sid>".
    std::string streamId() const { return participantSid + "|" + info.sid(); }
};

}  // namespace pelorix::devserver
