/*
 * Rewrites SDP as lines of text, without a full parser: the text is cut into session lines and
 * media sections, audio sections are edited as vectors of strings, and the result is put together
 * again with CRLF endings. One public function narrows audio sections to Opus through
 * filterSection; the other collects mids from the offer and then edits the answer's sections that
 * carry them. Both work on copies and share no state. A section is opened only by its "m=" line,
 * so it is never empty and front() is valid on it.
 */
#include "devserver/AudioCodecSdp.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <vector>

namespace pelorix::devserver {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The payload type an "a=rtpmap:", "a=fmtp:" or "a=rtcp-fb:" line is about; empty for other lines.
std::string payloadTypeOf(const std::string& line) {
    for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        const std::string p(prefix);
        if (!startsWith(line, p)) continue;
        const auto end = line.find(' ', p.size());
        return line.substr(p.size(), end == std::string::npos ? std::string::npos : end - p.size());
    }
    return {};
}

// One audio section (its "m=" line first) with only its Opus payload types; false when it has none.
bool filterSection(std::vector<std::string>& section) {
    // The "m=" line lists bare numbers and the rtpmap lines after it name their codecs, so the
    // Opus numbers are collected before anything is filtered.
    std::set<std::string> opus;
    for (const auto& line : section) {
        if (!startsWith(line, "a=rtpmap:")) continue;
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        // The name is compared in lower case, and the slash keeps longer names that begin with
        // "opus" out: "a=rtpmap:111 OPUS/48000/2" adds "111".
        if (startsWith(lower(line.substr(space + 1)), "opus/")) opus.insert(payloadTypeOf(line));
    }
    std::istringstream fields(section.front());
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // "m=audio <port> <proto> <formats...>"
    if (words.size() < 4) return false;
    std::vector<std::string> kept;
    // Formats start at the fourth word and keep their order, which expresses preference: with Opus
    // at 111, "m=audio 9 RTP/AVP 0 111 8" becomes "m=audio 9 RTP/AVP 111".
    for (size_t i = 3; i < words.size(); ++i) {
        if (opus.count(words[i])) kept.push_back(words[i]);
    }
    // Also reached when an rtpmap names Opus but the "m=" line does not list its number. The
    // section has not been touched yet.
    if (kept.empty()) return false;
    std::string mline = words[0] + " " + words[1] + " " + words[2];
    for (const auto& pt : kept) mline += " " + pt;
    std::vector<std::string> out{mline};
    for (size_t i = 1; i < section.size(); ++i) {
        const auto pt = payloadTypeOf(section[i]);
        // Lines tied to no payload type stay, and so does "*", which in an rtcp-fb line stands for
        // all formats.
        if (pt.empty() || pt == "*" || opus.count(pt)) out.push_back(section[i]);
    }
    section = std::move(out);
    return true;
}

struct Sections {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> sections;
};

Sections split(const std::string& sdp) {
    Sections out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        // getline cuts at the line feed only, so input with either line ending is accepted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (startsWith(line, "m=")) out.sections.emplace_back();
        (out.sections.empty() ? out.head : out.sections.back()).push_back(line);
    }
    return out;
}

std::string join(const Sections& s) {
    std::string out;
    for (const auto& line : s.head) out += line + "\r\n";
    for (const auto& section : s.sections) {
        for (const auto& line : section) out += line + "\r\n";
    }
    return out;
}

// The value after `prefix` on the section's first line that has it.
std::string attribute(const std::vector<std::string>& section, const std::string& prefix) {
    for (const auto& line : section) {
        if (startsWith(line, prefix)) return line.substr(prefix.size());
    }
    return {};
}

}  // namespace

std::string withOpusDtx(const std::string& offer, const std::string& answer, const std::set<std::string>& dtxTracks) {
    std::set<std::string> mids;
    for (const auto& section : split(offer).sections) {
        if (!startsWith(section.front(), "m=audio ")) continue;
        const auto msid = attribute(section, "a=msid:");
        const auto space = msid.find(' ');
        // The set holds track ids, the part after the space: "s1 t1" is looked up as "t1". A
        // section without an msid gives an empty string and is skipped here.
        if (space == std::string::npos || !dtxTracks.count(msid.substr(space + 1))) continue;
        const auto mid = attribute(section, "a=mid:");
        if (!mid.empty()) mids.insert(mid);
    }
    // Returning here hands the answer back byte for byte, without join normalising its line
    // endings.
    if (mids.empty()) return answer;
    auto parsed = split(answer);
    for (auto& section : parsed.sections) {
        if (!startsWith(section.front(), "m=audio ") || !mids.count(attribute(section, "a=mid:"))) continue;
        std::set<std::string> opus;
        for (const auto& line : section) {
            const auto space = line.find(' ');
            if (startsWith(line, "a=rtpmap:") && space != std::string::npos &&
                startsWith(lower(line.substr(space + 1)), "opus/")) {
                opus.insert(payloadTypeOf(line));
            }
        }
        bool hasFmtp = false;
        for (auto& line : section) {
            if (!startsWith(line, "a=fmtp:") || !opus.count(payloadTypeOf(line))) continue;
            hasFmtp = true;
            // Existing parameters are kept, as in "a=fmtp:111 minptime=10;usedtx=1"; a usedtx
            // already present keeps its value.
            if (line.find("usedtx=") == std::string::npos) line += ";usedtx=1";
        }
        if (!hasFmtp) {
            for (const auto& pt : opus) section.push_back("a=fmtp:" + pt + " usedtx=1");
        }
    }
    return join(parsed);
}

OpusOnlyResult keepOnlyOpusAudio(const std::string& sdp) {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> sections;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (startsWith(line, "m=")) sections.emplace_back();
        (sections.empty() ? head : sections.back()).push_back(line);
    }
    OpusOnlyResult result;
    for (auto& section : sections) {
        // The prefix test comes first, so video and data sections never reach the filter or set
        // the flag.
        if (startsWith(section.front(), "m=audio ") && !filterSection(section)) result.opusMissing = true;
    }
    for (const auto& line : head) result.sdp += line + "\r\n";
    for (const auto& section : sections) {
        for (const auto& line : section) result.sdp += line + "\r\n";
    }
    return result;
}

}  // namespace pelorix::devserver
