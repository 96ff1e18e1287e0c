#pragma once
// A simulcast video section of a client's offer (one section, "a=simulcast:send" with several
// "a=rid" layers) is received by libwebrtc as one stream only. The server therefore applies its
// own form of the offer, in which each layer is a section of its own: the section's mid is the
// layer id, and the offer's RTP stream id extension is declared as the mid extension, so that each
// layer's packets (which carry their rid) reach the section of that layer. The layers are received
// without the retransmission (RTX) codec: RTX packets carry only the repaired rid and could not be
// routed to a layer. The layer sections' media
// tracks are named "<track id>#<layer id>". The server's answer is turned back into an answer of the
// client's offer: the first layer's section under the original mid, with the offer's header
// extensions, a "recv" rid per layer and "a=simulcast:recv". The bundle's transport reads the header
// extensions of whichever section was set last, so the other audio and video sections of such an
// offer declare the same mid extension (the rid's id) in the server's form, and lose their own mid
// and stream id extensions: they are routed by their SSRCs.
//
// The two sides name ICE candidates by media section (mid and m-line index) of their own form:
// candidateTagInSplit and candidateTagInOffer carry such a tag from one form to the other (a
// client's simulcast section is the bundle tag of its first layer; a layer's section is the client's
// section it came from).
//
// Plain text functions; an SDP without simulcast sections comes back unchanged.

#include <map>
#include <optional>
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
    std::vector<std::string> offerMids;           // the mids of the client's sections, in order
    std::vector<std::string> splitMids;           // the mids of the server's form, in order
};

// The media section an ICE candidate belongs to. Without a mid the index decides.
struct CandidateTag {
    std::optional<std::string> mid;
    int mlineIndex = 0;
    bool operator==(const CandidateTag&) const = default;
};

// `applied` is the form of the previous offer the server applied ("" for none). A section
// negotiated there with its mid extension under another id keeps that id and its own extensions:
// libwebrtc refuses an extension that changes its id within a session. (This happens when a
// microphone is negotiated alone before a simulcast camera joins it: its packets are still routed
// by their SSRCs, and the layers, declared after it, set the bundle's extensions.)
SplitOffer splitSimulcastOffer(const std::string& offer, const std::string& applied = "");
std::string joinSimulcastAnswer(const std::string& answer, const std::vector<SimulcastSection>& sections);

// A client's candidate tag in the server's form of `offer`; a tag naming no section of the offer
// comes back unchanged.
CandidateTag candidateTagInSplit(const SplitOffer& offer, const CandidateTag& client);
// A candidate tag of the server's form in the client's offer; unchanged when it names no section.
CandidateTag candidateTagInOffer(const SplitOffer& offer, const CandidateTag& server);

}  // namespace pelorix::devserver
