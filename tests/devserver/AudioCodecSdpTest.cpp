// The server's audio codec choice: only Opus survives in the audio sections it answers or offers.

#include <gtest/gtest.h>

#include <set>

#include "devserver/AudioCodecSdp.h"

namespace pelorix::devserver {
namespace {

// Everything before the first m= line. The tests put media sections behind it, so it has to end
// with a line break.
const std::string kSession = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
// Has rtpmap, rtcp-fb and fmtp lines of its own, which would disappear if the filter worked on
// more than audio sections.
const std::string kVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n";
// As libwebrtc offers audio with Opus first, then the rest.
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 9 0 8 13 110\r\n"
    "a=mid:1\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendonly\r\n"
    "a=msid:- mic\r\n"
    "a=rtcp-fb:* transport-cc\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:103 ISAC/16000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=ssrc:1234 cname:x\r\n";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(AudioCodecSdpTest, AudioSectionsKeepOnlyOpusAndEverythingElseStays) {
    // The video section stands between the session part and the audio, so the filter has to notice
    // where one section ends and the next begins.
    const auto result = keepOnlyOpusAudio(kSession + kVideo + kAudio);
    EXPECT_FALSE(result.opusMissing);
    const auto& sdp = result.sdp;
    // The payload list shrinks from seven entries to the one that the rtpmap line names as Opus.
    EXPECT_TRUE(has(sdp, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n")) << sdp;
    EXPECT_TRUE(has(sdp, "a=rtpmap:111 opus/48000/2\r\n"));
    EXPECT_TRUE(has(sdp, "a=fmtp:111 minptime=10;useinbandfec=1\r\n"));
    EXPECT_TRUE(has(sdp, "a=rtcp-fb:111 transport-cc\r\n"));
    for (const char* gone : {"ISAC", "G722", "PCMU", "PCMA", "CN/8000", "telephone-event"}) {
        EXPECT_FALSE(has(sdp, gone)) << gone;
    }
    // The section's other lines, the session part and the video section are untouched.
    for (const char* kept : {"a=mid:1\r\n", "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
                             "a=msid:- mic\r\n", "a=rtcp-fb:* transport-cc\r\n", "a=ssrc:1234 cname:x\r\n"}) {
        EXPECT_TRUE(has(sdp, kept)) << kept;
    }
    // Searched as one string, so order and line breaks must be unchanged too.
    EXPECT_TRUE(has(sdp, kSession + kVideo));
    // Idempotent: the server may filter a description it already filtered.
    EXPECT_EQ(keepOnlyOpusAudio(sdp).sdp, sdp);
}

TEST(AudioCodecSdpTest, OpusIsFoundWhateverItsPayloadTypeAndCaseAndLineEnding) {
    std::string audio =
        "m=audio 9 UDP/TLS/RTP/SAVPF 0 120\n"
        "a=rtpmap:0 PCMU/8000\n"
        "a=rtpmap:120 OPUS/48000/2\n"
        "a=fmtp:120 useinbandfec=1\n";
    // Opus is found through its rtpmap line, here as type 120 and in capitals, not by a fixed
    // number or spelling.
    const auto result = keepOnlyOpusAudio(kSession + audio);
    EXPECT_FALSE(result.opusMissing);
    // The input ends its lines with a bare line feed, and the result has carriage return and line
    // feed.
    EXPECT_TRUE(has(result.sdp, "m=audio 9 UDP/TLS/RTP/SAVPF 120\r\n")) << result.sdp;
    EXPECT_TRUE(has(result.sdp, "a=fmtp:120 useinbandfec=1\r\n"));
    EXPECT_FALSE(has(result.sdp, "PCMU"));
}

TEST(AudioCodecSdpTest, SectionsWithoutOpusAndMalformedTextAreLeftAloneWithoutCrashing) {
    struct Case {
        const char* name;
        std::string sdp;
        bool opusMissing;
    };
    // The flag speaks of audio sections only: without one, nothing is missing and it stays false.
    // In the truncated case the rtpmap line does name Opus, but the m= line lists no payload type
    // it could belong to, so Opus counts as missing.
    const Case cases[] = {
        {"audio without Opus", kSession + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n", true},
        {"truncated m= line", "m=audio 9\r\na=rtpmap:111 opus/48000/2\r\n", true},
        {"rtpmap without a codec", "m=audio 9 RTP/AVP 111\r\na=rtpmap:111\r\n", true},
        {"no media sections", kSession, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = keepOnlyOpusAudio(c.sdp);
        EXPECT_EQ(result.opusMissing, c.opusMissing);
        if (c.opusMissing) {
            EXPECT_TRUE(has(result.sdp, "m=audio")) << "the section stays as it was";
        }
    }
}

// The answer tells the sending side to use DTX on exactly the audio tracks announced with it.
TEST(AudioCodecSdpTest, DtxReachesTheOpusParametersOfTheAnsweredSectionsOfTracksThatAskedForIt) {
    // Only the offer names the tracks, in its msid lines. The section id links them to the answer:
    // "cid-mic" is in the section with mid 1, so the answer's section with mid 1 gets the setting.
    const std::string offer = kSession +
                              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=msid:stream cid-mic\r\n"
                              "a=rtpmap:111 opus/48000/2\r\n"
                              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=msid:stream cid-music\r\n"
                              "a=rtpmap:111 opus/48000/2\r\n";
    // Stops after the rtpmap line, so each case can add a format line behind it or leave it out.
    const std::string answerMic = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n";
    const std::string answerMusic = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=rtpmap:111 opus/48000/2\r\n";
    const std::string fmtp = "a=fmtp:111 minptime=10;useinbandfec=1\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::set<std::string> dtxTracks;
        std::string expected;
    };
    // An existing format line is extended with ";usedtx=1", and a missing one is added as
    // "a=fmtp:111 usedtx=1". A value that is already there wins, even 0. Tracks that the offer
    // does not name have no effect.
    const Case cases[] = {
        {"the asking track's section gets usedtx, the other stays", kSession + answerMic + fmtp + answerMusic + fmtp,
         {"cid-mic"}, kSession + answerMic + "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1\r\n" + answerMusic + fmtp},
        {"a section without format parameters gets a line", kSession + answerMic, {"cid-mic"},
         kSession + answerMic + "a=fmtp:111 usedtx=1\r\n"},
        {"an existing usedtx is left as it is", kSession + answerMic + "a=fmtp:111 usedtx=0\r\n", {"cid-mic"},
         kSession + answerMic + "a=fmtp:111 usedtx=0\r\n"},
        {"no track asked", kSession + answerMic + fmtp, {}, kSession + answerMic + fmtp},
        {"an unknown track", kSession + answerMic + fmtp, {"cid-camera"}, kSession + answerMic + fmtp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, so a change to any other line or section would show as well.
        EXPECT_EQ(withOpusDtx(offer, c.answer, c.dtxTracks), c.expected);
    }
    // Text that is not a description comes back as it was, without a crash.
    EXPECT_EQ(withOpusDtx("garbage", "also garbage", {"cid-mic"}), "also garbage");
    // A good offer does not help if there is no answer to change: empty in, empty out.
    EXPECT_EQ(withOpusDtx(offer, "", {"cid-mic"}), "");
}

}  // namespace
}  // namespace pelorix::devserver
