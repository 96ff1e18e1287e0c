// Reading the plain header of a received UDP datagram: RTP packets give their SSRC and header
// extensions; anything else, or a header cut short, gives nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace platform::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
using Extensions = std::vector<std::pair<int, std::string>>;

// An RTP header: version 2, payload type 96, SSRC 0x01020304, `csrcs` CSRCs, then the extension
// block (profile and words as given) and a payload of four bytes.
Bytes rtp(const Bytes& extension = {}, int csrcs = 0) {
    Bytes out = {uint8_t(0x80 | (extension.empty() ? 0 : 0x10) | csrcs), 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
    for (int i = 0; i < 4 * csrcs; ++i) out.push_back(9);
    out.insert(out.end(), extension.begin(), extension.end());
    out.insert(out.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    return out;
}

TEST(ReceivedRtpHeader, ExtensionsOfBothFormsAreReadAndOtherDatagramsAreNot) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<Extensions> expected;  // none: not read as RTP
    };
    const Case cases[] = {
        {"no extensions", rtp(), Extensions{}},
        // One-byte form: id 4 "1" (length 1), padding, id 10 "q" (length 1), then padding to the word.
        {"one-byte", rtp({0xBE, 0xDE, 0, 2, 0x40, '1', 0, 0xA0, 'q', 0, 0, 0}), Extensions{{4, "1"}, {10, "q"}}},
        {"one-byte after CSRCs", rtp({0xBE, 0xDE, 0, 1, 0x41, 'a', 'b', 0}, 2), Extensions{{4, "ab"}}},
        // Two-byte form: id 12 with 3 bytes, id 1 with none.
        {"two-byte", rtp({0x10, 0x00, 0, 2, 12, 3, 'x', 'y', 'z', 1, 0, 0}), Extensions{{12, "xyz"}, {1, ""}}},
        {"an element past its block stops the reading", rtp({0xBE, 0xDE, 0, 1, 0x40, '1', 0x35, 'q'}), Extensions{{4, "1"}}},
        {"rtcp sender report", Bytes{0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"stun binding request", Bytes{0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"dtls record", Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"shorter than a header", Bytes{0x80, 96, 0, 1}, std::nullopt},
        {"extension block past the end", Bytes{0x90, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xBE, 0xDE, 0, 9, 0x40}, std::nullopt},
        {"CSRCs past the end", Bytes{0x8F, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = readRtpHeader(c.datagram.data(), c.datagram.size());
        ASSERT_EQ(header.has_value(), c.expected.has_value());
        if (!header) continue;
        EXPECT_EQ(header->ssrc, 0x01020304u);
        EXPECT_EQ(header->payloadType, 96);
        EXPECT_EQ(header->extensions, *c.expected);
    }
}

}  // namespace
}  // namespace platform::webrtc
