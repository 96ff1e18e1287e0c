#pragma once
// What a publisher's offer says of the client's senders: for each audio and video section, its mid
// and the media track it sends ("a=msid:<stream> <track>", or the same in an "a=ssrc:" line). A
// section sends when its port is not 0 and its direction is sendrecv (the default) or sendonly; a
// sender the client removed leaves its section behind, recvonly or inactive and without a track.
// Plain text functions.

#include <string>
#include <vector>

namespace pelorix::devserver {

struct OfferedSection {
    std::string mid;
    std::string kind;     // "audio" or "video"
    std::string trackId;  // the track the section sends; empty when it sends none
};

// The audio and video sections of `sdp`, in order (data sections are left out).
std::vector<OfferedSection> offeredMediaSections(const std::string& sdp);

}  // namespace pelorix::devserver
