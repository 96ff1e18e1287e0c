// What the server reads of a publisher offer's senders: each audio and video section's mid and the
// track it sends, none for a section whose sender was removed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devserver/OfferedSenders.h"

namespace pelorix::devserver {
namespace {

const std::string kSession = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2 3 4 5 6\r\n";

std::string section(const std::string& mline, const std::string& mid, const std::string& lines) {
    return mline + "\r\na=mid:" + mid + "\r\n" + lines;
}

TEST(OfferedSendersTest, EachMediaSectionGivesItsMidAndTheTrackItSends) {
    const std::string sdp =
        kSession + section("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "0", "a=sctp-port:5000\r\n") +
        section("m=audio 9 UDP/TLS/RTP/SAVPF 111", "1", "a=sendonly\r\na=msid:- mic-1\r\n") +
        section("m=audio 9 UDP/TLS/RTP/SAVPF 111", "2", "a=inactive\r\n") +
        section("m=video 9 UDP/TLS/RTP/SAVPF 96", "3", "a=msid:stream cam-1\r\na=simulcast:send q;h\r\n") +
        section("m=video 9 UDP/TLS/RTP/SAVPF 96", "4", "a=recvonly\r\na=msid:- stale\r\n") +
        section("m=audio 0 UDP/TLS/RTP/SAVPF 111", "5", "a=sendonly\r\na=msid:- stopped\r\n") +
        section("m=audio 9 UDP/TLS/RTP/SAVPF 111", "6", "a=sendrecv\r\na=ssrc:1 cname:x\r\na=ssrc:1 msid:s mic-2\r\n");
    const auto sections = offeredMediaSections(sdp);
    ASSERT_EQ(sections.size(), 6u);
    struct Row {
        std::string mid, kind, track;
    };
    const std::vector<Row> expected = {
        {"1", "audio", "mic-1"},  // send-only with its track
        {"2", "audio", ""},       // its sender removed: inactive, no track
        {"3", "video", "cam-1"},  // no direction: sendrecv
        {"4", "video", ""},       // receives only: sends nothing, whatever it names
        {"5", "audio", ""},       // port 0: stopped
        {"6", "audio", "mic-2"},  // the track named in an ssrc line
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sections[i].mid, expected[i].mid) << i;
        EXPECT_EQ(sections[i].kind, expected[i].kind) << i;
        EXPECT_EQ(sections[i].trackId, expected[i].track) << i;
    }
}

TEST(OfferedSendersTest, AnOfferWithoutMediaHasNoSections) {
    EXPECT_TRUE(offeredMediaSections("").empty());
    EXPECT_TRUE(offeredMediaSections(kSession + section("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "0", "")).empty());
}

}  // namespace
}  // namespace pelorix::devserver
