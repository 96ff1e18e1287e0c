#include "devserver/SimulcastSdp.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace pelorix::devserver {

namespace {

std::vector<std::string> lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(sdp);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

std::string text(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\r\n";
    return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The session part, then one list of lines per media section.
struct Parsed {
    std::vector<std::string> session;
    std::vector<std::vector<std::string>> sections;
};

Parsed parse(const std::string& sdp) {
    Parsed p;
    for (auto& l : lines(sdp)) {
        if (startsWith(l, "m=")) p.sections.emplace_back();
        (p.sections.empty() ? p.session : p.sections.back()).push_back(l);
    }
    return p;
}

std::string valueOf(const std::vector<std::string>& section, const std::string& prefix) {
    for (const auto& l : section)
        if (startsWith(l, prefix)) return l.substr(prefix.size());
    return "";
}

// The id of the extension with this URI in the section, or "".
std::string extensionId(const std::vector<std::string>& section, const std::string& uri) {
    for (const auto& l : section) {
        if (!startsWith(l, "a=extmap:")) continue;
        auto space = l.find(' ');
        if (space == std::string::npos) continue;
        if (l.substr(space + 1) == uri) return l.substr(9, space - 9);
    }
    return "";
}

// An extension id ("4", or "4/sendonly" with a direction) as a number from 1 to 255; 0 for none.
int extensionNumber(const std::string& id) {
    int value = 0;
    size_t digits = 0;
    while (digits < id.size() && digits < 3 && id[digits] >= '0' && id[digits] <= '9') value = value * 10 + (id[digits++] - '0');
    if (digits == 0 || (digits < id.size() && id[digits] != '/') || value < 1 || value > 255) return 0;
    return value;
}

constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr const char* kRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// The payload types of the section's retransmission codec ("a=rtpmap:<pt> rtx/...").
std::vector<std::string> rtxPayloadTypes(const std::vector<std::string>& section) {
    std::vector<std::string> out;
    for (const auto& l : section) {
        if (!startsWith(l, "a=rtpmap:")) continue;
        auto space = l.find(' ');
        if (space != std::string::npos && startsWith(l.substr(space + 1), "rtx/")) out.push_back(l.substr(9, space - 9));
    }
    return out;
}

// Whether an attribute line names one of the payload types ("a=rtpmap:96 ...", "a=fmtp:96 ...").
bool namesPayloadType(const std::string& line, const std::vector<std::string>& types) {
    for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (!startsWith(line, prefix)) continue;
        const std::string rest = line.substr(std::string(prefix).size());
        const std::string pt = rest.substr(0, rest.find(' '));
        return std::find(types.begin(), types.end(), pt) != types.end();
    }
    return false;
}

// The m= line without the payload types.
std::string withoutPayloadTypes(const std::string& mline, const std::vector<std::string>& types) {
    std::istringstream in(mline);
    std::string word, out;
    for (int i = 0; in >> word; ++i) {
        if (i >= 3 && std::find(types.begin(), types.end(), word) != types.end()) continue;
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

void replaceBundle(std::vector<std::string>& session, const std::string& from, const std::string& to) {
    for (auto& l : session) {
        if (!startsWith(l, "a=group:BUNDLE")) continue;
        std::istringstream in(l.substr(14));
        std::string mid, out = "a=group:BUNDLE";
        while (in >> mid) out += " " + (mid == from ? to : mid);
        l = out;
    }
}

}  // namespace

std::string layerMid(const std::string& mid, const std::string& rid) { return mid + "_" + rid; }

SplitOffer splitSimulcastOffer(const std::string& offer, const std::string& applied, const LayerSsrcs& ssrcs) {
    auto p = parse(offer);
    // The sections already negotiated with a mid extension, by mid.
    std::set<std::string> negotiatedMids;
    for (const auto& section : parse(applied).sections) {
        if (!extensionId(section, kMidUri).empty()) negotiatedMids.insert(valueOf(section, "a=mid:"));
    }
    auto routingExtension = [](const std::string& l) {
        if (!startsWith(l, "a=extmap:")) return false;
        auto space = l.find(' ');
        const std::string uri = space == std::string::npos ? "" : l.substr(space + 1);
        return uri == kMidUri || uri == kRidUri || uri == kRepairedRidUri;
    };
    SplitOffer out;
    std::vector<std::vector<std::string>> sections;
    for (auto& section : p.sections) {
        out.offerMids.push_back(valueOf(section, "a=mid:"));
        const std::string simulcast = valueOf(section, "a=simulcast:send ");
        std::vector<std::string> rids;
        for (const auto& l : section) {
            if (startsWith(l, "a=rid:") && l.find(" send") != std::string::npos) rids.push_back(l.substr(6, l.find(' ') - 6));
        }
        const int ridId = extensionNumber(extensionId(section, kRidUri));
        const int midId = extensionNumber(extensionId(section, kMidUri));
        if (!startsWith(section[0], "m=video") || simulcast.empty() || rids.size() < 2 || ridId == 0 || midId == 0) {
            sections.push_back(section);
            continue;
        }
        SimulcastSection split;
        split.mid = valueOf(section, "a=mid:");
        split.rids = rids;
        split.midExtensionId = midId;
        split.ridExtensionId = ridId;
        for (const auto& l : section)
            if (startsWith(l, "a=extmap:")) split.extmaps.push_back(l);
        // A layer's retransmissions would come on an RTX stream that carries the repaired rid but
        // no rid, and whose SSRC no line names: nothing routes them to their layer (they all share
        // one payload type), so the layers are received without RTX and the publisher retransmits
        // and pads on the layers' own streams.
        const auto rtx = rtxPayloadTypes(section);
        std::string joined;
        for (const auto& rid : rids) {
            std::vector<std::string> layer;
            for (const auto& l : section) {
                if (startsWith(l, "a=rid:") || startsWith(l, "a=simulcast:") || namesPayloadType(l, rtx) ||
                    startsWith(l, "a=ssrc") || routingExtension(l)) {
                    continue;
                }
                if (startsWith(l, "m=")) {
                    layer.push_back(withoutPayloadTypes(l, rtx));
                } else if (startsWith(l, "a=mid:")) {
                    layer.push_back("a=mid:" + layerMid(split.mid, rid));
                } else if (startsWith(l, "a=msid:")) {
                    layer.push_back(l + "#" + rid);
                } else {
                    layer.push_back(l);
                }
            }
            if (auto ssrc = ssrcs.find({split.mid, rid}); ssrc != ssrcs.end()) {
                layer.push_back("a=ssrc:" + std::to_string(ssrc->second) + " cname:" + layerMid(split.mid, rid));
            }
            sections.push_back(layer);
            joined += (joined.empty() ? "" : " ") + layerMid(split.mid, rid);
        }
        replaceBundle(p.session, split.mid, joined);
        out.simulcast.push_back(split);
    }
    if (!out.simulcast.empty()) {
        // Layers are told apart by their SSRCs: a mid read from the packets would name the
        // client's section (the same for all its layers) and take precedence over the SSRC. So no
        // section declares the mid or stream id extensions, and every packet is routed by its
        // SSRC. (A section negotiated earlier with its mid extension keeps it: libwebrtc refuses a
        // change of a negotiated extension. The bundle's transport reads the extensions of the
        // section set last, one of the layers or a section after them.)
        for (auto& section : sections) {
            if (!startsWith(section[0], "m=audio") && !startsWith(section[0], "m=video")) continue;
            if (negotiatedMids.count(valueOf(section, "a=mid:"))) continue;
            std::erase_if(section, routingExtension);
        }
    }
    std::vector<std::string> all = p.session;
    for (auto& s : sections) {
        out.splitMids.push_back(valueOf(s, "a=mid:"));
        all.insert(all.end(), s.begin(), s.end());
    }
    out.sdp = text(all);
    return out;
}

std::string joinSimulcastAnswer(const std::string& answer, const std::vector<SimulcastSection>& splits) {
    if (splits.empty()) return answer;
    auto p = parse(answer);
    std::vector<std::vector<std::string>> sections;
    for (auto& section : p.sections) {
        const std::string mid = valueOf(section, "a=mid:");
        const SimulcastSection* split = nullptr;
        bool first = false;
        for (const auto& s : splits) {
            for (size_t i = 0; i < s.rids.size(); ++i) {
                if (layerMid(s.mid, s.rids[i]) == mid) {
                    split = &s;
                    first = i == 0;
                }
            }
        }
        if (!split) {
            sections.push_back(section);
            continue;
        }
        if (!first) continue;  // the other layers' sections are folded into the first
        std::vector<std::string> joined;
        bool extmapsPlaced = false;
        for (const auto& l : section) {
            if (startsWith(l, "a=extmap:")) {
                if (!extmapsPlaced) joined.insert(joined.end(), split->extmaps.begin(), split->extmaps.end());
                extmapsPlaced = true;
                continue;
            }
            joined.push_back(startsWith(l, "a=mid:") ? "a=mid:" + split->mid : l);
        }
        if (!extmapsPlaced) joined.insert(joined.end(), split->extmaps.begin(), split->extmaps.end());
        std::string list;
        for (const auto& rid : split->rids) {
            joined.push_back("a=rid:" + rid + " recv");
            list += (list.empty() ? "" : ";") + rid;
        }
        joined.push_back("a=simulcast:recv " + list);
        sections.push_back(joined);
    }
    for (const auto& s : splits) {
        std::string all;
        for (const auto& rid : s.rids) all += (all.empty() ? "" : " ") + layerMid(s.mid, rid);
        for (auto& l : p.session) {
            if (!startsWith(l, "a=group:BUNDLE")) continue;
            auto pos = l.find(all);
            if (pos != std::string::npos) l.replace(pos, all.size(), s.mid);
        }
    }
    std::vector<std::string> out = p.session;
    for (auto& s : sections) out.insert(out.end(), s.begin(), s.end());
    return text(out);
}

namespace {

// The position of the section a tag names in a list of mids: by mid when it has one, else by index.
std::optional<size_t> position(const std::vector<std::string>& mids, const CandidateTag& tag) {
    if (tag.mid) {
        auto it = std::find(mids.begin(), mids.end(), *tag.mid);
        if (it == mids.end()) return std::nullopt;
        return static_cast<size_t>(it - mids.begin());
    }
    if (tag.mlineIndex < 0 || static_cast<size_t>(tag.mlineIndex) >= mids.size()) return std::nullopt;
    return static_cast<size_t>(tag.mlineIndex);
}

CandidateTag tagAt(const std::vector<std::string>& mids, const std::string& mid) {
    auto it = std::find(mids.begin(), mids.end(), mid);
    return CandidateTag{mid, static_cast<int>(it - mids.begin())};
}

}  // namespace

CandidateTag candidateTagInSplit(const SplitOffer& offer, const CandidateTag& client) {
    auto at = position(offer.offerMids, client);
    if (!at) return client;
    std::string mid = offer.offerMids[*at];
    for (const auto& s : offer.simulcast) {
        if (s.mid == mid && !s.rids.empty()) mid = layerMid(s.mid, s.rids.front());
    }
    if (std::find(offer.splitMids.begin(), offer.splitMids.end(), mid) == offer.splitMids.end()) return client;
    return tagAt(offer.splitMids, mid);
}

CandidateTag candidateTagInOffer(const SplitOffer& offer, const CandidateTag& server) {
    auto at = position(offer.splitMids, server);
    if (!at) return server;
    std::string mid = offer.splitMids[*at];
    for (const auto& s : offer.simulcast) {
        for (const auto& rid : s.rids) {
            if (layerMid(s.mid, rid) == mid) mid = s.mid;
        }
    }
    if (std::find(offer.offerMids.begin(), offer.offerMids.end(), mid) == offer.offerMids.end()) return server;
    return tagAt(offer.offerMids, mid);
}

}  // namespace pelorix::devserver
