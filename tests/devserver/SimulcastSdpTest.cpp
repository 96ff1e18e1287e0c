// The server's own form of a simulcast offer (one section per layer) and the answer folded back.

#include <gtest/gtest.h>

#include "devserver/SimulcastSdp.h"

namespace pelorix::devserver {
namespace {

const std::string kSession =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
const std::string kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
const std::string kVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:1\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
    "a=sendonly\r\n"
    "a=msid:- cam\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rid:q send\r\na=rid:h send\r\na=rid:f send\r\n"
    "a=simulcast:send q;h;f\r\n";

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(SimulcastSdp, AnOfferWithoutSimulcastIsUnchanged) {
    const std::string plain = kSession + kData + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=msid:- mic\r\n";
    auto split = splitSimulcastOffer(plain);
    EXPECT_EQ(split.sdp, plain);
    EXPECT_TRUE(split.simulcast.empty());
    EXPECT_EQ(joinSimulcastAnswer(plain, split.simulcast), plain);
}

TEST(SimulcastSdp, EachLayerBecomesASectionWhoseMidIsTheRid) {
    auto split = splitSimulcastOffer(kSession + kData + kVideo);
    ASSERT_EQ(split.simulcast.size(), 1u);
    EXPECT_EQ(split.simulcast[0].mid, "1");
    EXPECT_EQ(split.simulcast[0].rids, (std::vector<std::string>{"q", "h", "f"}));
    const auto& sdp = split.sdp;
    EXPECT_EQ(occurrences(sdp, "m=video"), 3u);
    EXPECT_NE(sdp.find("a=group:BUNDLE 0 q h f\r\n"), std::string::npos) << sdp;
    for (const char* rid : {"q", "h", "f"}) {
        EXPECT_NE(sdp.find(std::string("a=mid:") + rid + "\r\n"), std::string::npos) << rid;
        EXPECT_NE(sdp.find(std::string("a=msid:- cam#") + rid + "\r\n"), std::string::npos) << rid;
    }
    // The rid extension's id now names the mid extension; the real mid and the repaired rid are gone.
    EXPECT_EQ(occurrences(sdp, "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid"), 3u);
    EXPECT_EQ(sdp.find("a=extmap:4 "), std::string::npos);
    EXPECT_EQ(sdp.find("repaired-rtp-stream-id"), std::string::npos);
    EXPECT_EQ(sdp.find("a=rid:"), std::string::npos);
    EXPECT_EQ(sdp.find("a=simulcast"), std::string::npos);
    EXPECT_EQ(sdp.find("a=mid:1\r\n"), std::string::npos);
}

TEST(SimulcastSdp, LayersAreReceivedWithoutRetransmissionStreamsWhileOtherSectionsKeepThem) {
    std::string video = kVideo;
    video.replace(video.find("96\r\n"), 4, "96 97 98\r\n");
    video += "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtcp-fb:96 nack\r\n"
             "a=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=0\r\n";
    const std::string screen = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:2\r\na=msid:- screen\r\n"
                               "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
    auto sdp = splitSimulcastOffer(kSession + kData + video + screen).sdp;
    // Each layer keeps its media codecs and their feedback.
    EXPECT_EQ(occurrences(sdp, "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\n"), 3u) << sdp;
    EXPECT_EQ(occurrences(sdp, "a=rtcp-fb:96 nack\r\n"), 3u);
    EXPECT_EQ(occurrences(sdp, "a=fmtp:98 profile-id=0\r\n"), 3u);
    // The RTX codec is left only in the section sent as it is.
    EXPECT_EQ(occurrences(sdp, "a=rtpmap:97 rtx/90000\r\n"), 1u);
    EXPECT_EQ(occurrences(sdp, "a=fmtp:97 apt=96\r\n"), 1u);
    EXPECT_EQ(occurrences(sdp, "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), 1u);
}

TEST(SimulcastSdp, TheAnswerIsFoldedBackIntoTheClientsSection) {
    auto split = splitSimulcastOffer(kSession + kData + kVideo);
    std::string answer = "v=0\r\no=- 3 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 q h f\r\n" + kData;
    for (const char* rid : {"q", "h", "f"}) {
        answer += std::string("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:") + rid +
                  "\r\na=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
    }
    auto joined = joinSimulcastAnswer(answer, split.simulcast);
    EXPECT_EQ(occurrences(joined, "m=video"), 1u) << joined;
    EXPECT_NE(joined.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << joined;
    EXPECT_NE(joined.find("a=mid:1\r\n"), std::string::npos);
    EXPECT_NE(joined.find("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), std::string::npos);
    EXPECT_NE(joined.find("a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"), std::string::npos);
    EXPECT_NE(joined.find("a=rid:q recv\r\na=rid:h recv\r\na=rid:f recv\r\na=simulcast:recv q;h;f\r\n"), std::string::npos);
    EXPECT_NE(joined.find("a=recvonly\r\n"), std::string::npos);
}

TEST(SimulcastSdp, TheOtherMediaSectionsOfTheBundleDeclareTheLayersMidExtension) {
    // The bundle's transport takes the header extensions of whichever section it set last: an audio
    // section still declaring its own mid extension would leave the layers' packets unroutable.
    const std::string audio =
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=mid:2\r\n"
        "a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=sendonly\r\n"
        "a=ssrc:11 cname:x\r\n";
    const std::string oneStream =
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=mid:3\r\n"
        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
        "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
        "a=sendonly\r\n"
        "a=ssrc:12 cname:x\r\n";
    auto split = splitSimulcastOffer(kSession + kData + kVideo + audio + oneStream);
    ASSERT_EQ(split.simulcast.size(), 1u);
    const auto& sdp = split.sdp;
    // One declaration per RTP section (three layers, the audio and the one-stream video), all under
    // the rid's id; no other id names the mid, the rid or the repaired rid.
    EXPECT_EQ(occurrences(sdp, "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), 5u) << sdp;
    EXPECT_EQ(occurrences(sdp, "sdes:mid"), 5u) << sdp;
    EXPECT_EQ(sdp.find("rtp-stream-id"), std::string::npos) << sdp;
    // The rest of those sections stays; the data section has no extensions to change.
    EXPECT_NE(sdp.find("a=mid:2\r\na=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                       "a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=sendonly\r\na=ssrc:11 cname:x\r\n"),
              std::string::npos)
        << sdp;
    EXPECT_NE(sdp.find("a=ssrc:12 cname:x\r\n"), std::string::npos);
    EXPECT_NE(sdp.find(kData), std::string::npos);

    // Without a simulcast section nothing changes.
    const std::string plain = kSession + kData + audio + oneStream;
    EXPECT_EQ(splitSimulcastOffer(plain).sdp, plain);
}

// A microphone negotiated alone first has its mid extension under the client's id; when a simulcast
// camera joins it, the audio section keeps that id (libwebrtc refuses an id that changes within a
// session), while the layers still carry the rid's id. A section first negotiated in the split form
// follows the layers as before.
TEST(SimulcastSdp, ASectionNegotiatedBeforeTheSplitKeepsItsMidExtensionsId) {
    const std::string audio =
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=mid:2\r\n"
        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=sendonly\r\n"
        "a=ssrc:11 cname:x\r\n";
    const std::string audioAlone = kSession + kData + audio;
    ASSERT_EQ(splitSimulcastOffer(audioAlone).sdp, audioAlone);  // applied as it came

    const auto split = splitSimulcastOffer(kSession + kData + audio + kVideo, audioAlone);
    ASSERT_EQ(split.simulcast.size(), 1u);
    const auto& sdp = split.sdp;
    EXPECT_NE(sdp.find("a=mid:2\r\na=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=sendonly\r\n"), std::string::npos)
        << sdp;
    EXPECT_EQ(occurrences(sdp, "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), 3u) << sdp;  // the layers

    // The next offer, applied after that split form, keeps both as they were.
    EXPECT_EQ(splitSimulcastOffer(kSession + kData + audio + kVideo, sdp).sdp, sdp);

    // Negotiated in the split form from the start, the audio declares the rid's id like the layers.
    const auto fromStart = splitSimulcastOffer(kSession + kData + audio + kVideo).sdp;
    EXPECT_NE(fromStart.find("a=mid:2\r\na=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), std::string::npos)
        << fromStart;
    EXPECT_EQ(splitSimulcastOffer(kSession + kData + audio + kVideo, fromStart).sdp, fromStart);
}

TEST(SimulcastSdp, CandidateTagsAreCarriedBetweenTheClientsOfferAndTheServersForm) {
    // Offer: data "0" (index 0), simulcast video "1" (index 1), audio "2" (index 2). Server's form:
    // "0", "q", "h", "f", "2".
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=msid:- mic\r\n";
    auto split = splitSimulcastOffer(kSession + kData + kVideo + audio);
    EXPECT_EQ(split.offerMids, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(split.splitMids, (std::vector<std::string>{"0", "q", "h", "f", "2"}));

    struct Case {
        CandidateTag client;
        CandidateTag server;
    };
    const Case toServer[] = {
        {{"1", 1}, {"q", 1}},                    // the simulcast section is its first layer's bundle tag
        {{"2", 2}, {"2", 4}},                    // a later section moves down by the added layers
        {{"0", 0}, {"0", 0}},
        {{std::nullopt, 1}, {"q", 1}},           // by index when the mid is missing
        {{"9", 7}, {"9", 7}},                    // unknown: unchanged
        {{std::nullopt, 5}, {std::nullopt, 5}},
    };
    for (const auto& c : toServer) {
        SCOPED_TRACE(c.client.mid.value_or("-") + "/" + std::to_string(c.client.mlineIndex));
        EXPECT_EQ(candidateTagInSplit(split, c.client), c.server);
    }
    const Case toClient[] = {
        {{"1", 1}, {"q", 1}},
        {{"1", 1}, {"h", 2}},                    // any layer's section is the client's section
        {{"1", 1}, {"f", 3}},
        {{"2", 2}, {"2", 4}},
        {{"0", 0}, {"0", 0}},
        {{"1", 1}, {std::nullopt, 3}},
        {{"x", 0}, {"x", 0}},                    // unknown: unchanged
    };
    for (const auto& c : toClient) {
        SCOPED_TRACE(c.server.mid.value_or("-") + "/" + std::to_string(c.server.mlineIndex));
        EXPECT_EQ(candidateTagInOffer(split, c.server), c.client);
    }

    // Without simulcast both forms are the same.
    auto plain = splitSimulcastOffer(kSession + kData + audio);
    EXPECT_EQ(candidateTagInSplit(plain, {"2", 1}), (CandidateTag{"2", 1}));
    EXPECT_EQ(candidateTagInOffer(plain, {"0", 0}), (CandidateTag{"0", 0}));
}

}  // namespace
}  // namespace pelorix::devserver
