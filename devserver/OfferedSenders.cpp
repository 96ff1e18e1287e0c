/*
 * Turns SDP text into a list of its audio and video sections in one pass over the lines. Each m=
 * line finishes the section before it and starts a fresh Reading, which the attribute lines below
 * it fill in. Whether a section sends is settled only in finish, so direction and msid lines may
 * come in either order.
 */
#include "devserver/OfferedSenders.h"

#include <optional>
#include <sstream>

namespace pelorix::devserver {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The track id of an msid value "<stream> <track>"; empty when it has no second word.
std::string trackOfMsid(const std::string& value) {
    std::istringstream words(value);
    std::string stream, track;
    words >> stream >> track;
    return track;
}

struct Reading {
    OfferedSection section;
    bool portZero = false;
    bool sends = true;  // sendrecv unless the section says otherwise
    std::string msidTrack;
};

void finish(std::vector<OfferedSection>& out, Reading& r) {
    if (r.section.kind != "audio" && r.section.kind != "video") return;
    // A section with port 0 or a non-sending direction is still listed, but its trackId stays
    // empty even if it had an msid.
    if (!r.portZero && r.sends) r.section.trackId = r.msidTrack;
    out.push_back(std::move(r.section));
}

}  // namespace

std::vector<OfferedSection> offeredMediaSections(const std::string& sdp) {
    std::vector<OfferedSection> out;
    std::optional<Reading> current;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        // SDP lines end in CRLF and getline removes only the LF; a leftover CR would defeat the
        // exact direction comparisons and end up in the mid.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (startsWith(line, "m=")) {
            if (current) finish(out, *current);
            current.emplace();
            std::istringstream words(line.substr(2));
            std::string port;
            words >> current->section.kind >> port;
            current->portZero = port == "0";
            continue;
        }
        if (!current) continue;
        if (startsWith(line, "a=mid:")) {
            current->section.mid = line.substr(6);
        } else if (line == "a=recvonly" || line == "a=inactive") {
            current->sends = false;
        } else if (startsWith(line, "a=msid:") && current->msidTrack.empty()) {
            current->msidTrack = trackOfMsid(line.substr(7));
        } else if (startsWith(line, "a=ssrc:") && current->msidTrack.empty()) {
            // "a=ssrc:<ssrc> msid:<stream> <track>"
            const auto at = line.find(" msid:");
            if (at != std::string::npos) current->msidTrack = trackOfMsid(line.substr(at + 6));
        }
    }
    // No m= line follows the last section, so it is finished here.
    if (current) finish(out, *current);
    return out;
}

}  // namespace pelorix::devserver
