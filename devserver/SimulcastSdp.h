#pragma once
// A simulcast video section of a client's offer (one section, "a=simulcast:send" with several
// "a=rid" layers) is received by libwebrtc as one stream only. The server therefore applies its
// own form of the offer, in which each layer is a section of its own: the section's mid is the
// layer id, and the offer's RTP stream id extension is declared as the mid extension, so that each
// layer's packets (which carry their rid) reach the section of that layer. The layer sections' media
// tracks are named "<track id>#<layer id>". The server's answer is turned back into an answer of the
// client's offer: the first layer's section under the original mid, with the offer's header
// extensions, a "recv" rid per layer and "a=simulcast:recv".
//
// Plain text functions; an SDP without simulcast sections comes back unchanged.

#include <map>
#include <string>
#include <vector>

namespace pelorix::devserver {

struct SimulcastSection {
    std::string mid;                 // of the client's section
    std::vector<std::string> rids;   // in the offer's order
    std::vector<std::string> extmaps;  // the section's "a=extmap:" lines
};

struct SplitOffer {
    std::string sdp;                              // the form the server applies
    std::vector<SimulcastSection> simulcast;      // the sections that were split
};

SplitOffer splitSimulcastOffer(const std::string& offer);
std::string joinSimulcastAnswer(const std::string& answer, const std::vector<SimulcastSection>& sections);

}  // namespace pelorix::devserver
