#pragma once
// The server takes audio only as Opus, as the production servers of this protocol do: every audio
// section of a description keeps only its Opus payload types (the "m=" line's format list and the
// "a=rtpmap", "a=fmtp" and "a=rtcp-fb" lines of the others go). Applied to a client's offer before
// it is answered, and to the server's own offer before it is sent, so both connections negotiate
// Opus whatever else the client supports.
//
// An audio section without Opus is left as it is (the client then negotiates what it offered);
// `opusMissing` tells the caller so that it can say so. Plain text functions.

#include <set>
#include <string>

namespace pelorix::devserver {

struct OpusOnlyResult {
    std::string sdp;
    bool opusMissing = false;  // an audio section offered no Opus and was left unchanged
};

OpusOnlyResult keepOnlyOpusAudio(const std::string& sdp);

// `answer` with "usedtx=1" added to the Opus format parameters of each audio section whose media
// track in `offer` ("a=msid:<stream> <track>") is one of `dtxTracks`: the publisher asked for
// discontinuous transmission (its add-track request did not disable it), and the answer is where a
// server tells the sending side to use it. Sections are matched by mid; the rest is unchanged.
std::string withOpusDtx(const std::string& offer, const std::string& answer, const std::set<std::string>& dtxTracks);

}  // namespace pelorix::devserver
