#pragma once
// A simulcast video section of a client's offer (one section, "a=simulcast:send" with several
// "a=rid" layers) is received by libwebrtc as one stream only. The server therefore applies its
// own form of the offer, in which each layer is a section of its own, its mid "<mid>_<rid>" (the
// client's mid and the layer id: tracks that use the same layer ids stay apart). A layer's packets
// are routed to its section by their SSRC: the client names no SSRC for a layer, so the server
// learns it from the packets, which carry the section's mid and the layer's rid in their header
// extensions (see MediaSession), and applies the form again with an "a=ssrc" line in the layer's
// section. The form declares no mid or stream id extension, as libwebrtc routes a packet by the
// mid it reads before its SSRC. The layers are received without the retransmission (RTX) codec:
// RTX packets carry only the repaired rid and could not be routed to a layer. The layer sections'
// media tracks are named "<track id>#<layer id>". The server's answer is turned back into an answer
// of the client's offer: the first layer's section under the original mid, with the offer's header
// extensions (so the client sends the mid and the rid), a "recv" rid per layer and
// "a=simulcast:recv".
//
// The two sides name ICE candidates by media section (mid and m-line index) of their own form:
// candidateTagInSplit and candidateTagInOffer carry such a tag from one form to the other (a
// client's simulcast section is the bundle tag of its first layer; a layer's section is the client's
// section it came from).
//
// Plain text functions; an SDP without simulcast sections comes back unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorix::devserver {

struct SimulcastSection {
    std::string mid;                 // of the client's section
    std::vector<std::string> rids;   // in the offer's order
    std::vector<std::string> extmaps;  // the section's "a=extmap:" lines
    int midExtensionId = 0;            // the ids of the mid and rid extensions in the client's packets
    int ridExtensionId = 0;
};

// The SSRC of each layer learnt so far, by the client's mid and the layer's rid.
using LayerSsrcs = std::map<std::pair<std::string, std::string>, uint32_t>;

// The mid of a layer's section in the server's form.
std::string layerMid(const std::string& mid, const std::string& rid);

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
// negotiated there with its mid extension keeps its own extensions: libwebrtc refuses a change of
// a negotiated extension within a session. (This happens when a microphone is negotiated alone
// before a simulcast camera joins it: its packets are still routed by their SSRCs, and the layers,
// declared after it, set the bundle's extensions.) `ssrcs` are the layers' SSRCs learnt so far.
SplitOffer splitSimulcastOffer(const std::string& offer, const std::string& applied = "", const LayerSsrcs& ssrcs = {});
std::string joinSimulcastAnswer(const std::string& answer, const std::vector<SimulcastSection>& sections);

// A client's candidate tag in the server's form of `offer`; a tag naming no section of the offer
// comes back unchanged.
CandidateTag candidateTagInSplit(const SplitOffer& offer, const CandidateTag& client);
// A candidate tag of the server's form in the client's offer; unchanged when it names no section.
CandidateTag candidateTagInOffer(const SplitOffer& offer, const CandidateTag& server);

}  // namespace pelorix::devserver
