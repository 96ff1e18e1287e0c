// The server's own form of a simulcast offer (one section per layer) and the answer folded back.

#include <gtest/gtest.h>

#include <set>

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

TEST(SimulcastSdp, EachLayerBecomesASectionOfItsOwnRoutedByTheSsrcLearnt) {
    auto split = splitSimulcastOffer(kSession + kData + kVideo);
    ASSERT_EQ(split.simulcast.size(), 1u);
    EXPECT_EQ(split.simulcast[0].mid, "1");
    EXPECT_EQ(split.simulcast[0].rids, (std::vector<std::string>{"q", "h", "f"}));
    EXPECT_EQ(split.simulcast[0].midExtensionId, 4);
    EXPECT_EQ(split.simulcast[0].ridExtensionId, 10);
    const auto& sdp = split.sdp;
    EXPECT_EQ(occurrences(sdp, "m=video"), 3u);
    EXPECT_NE(sdp.find("a=group:BUNDLE 0 1_q 1_h 1_f\r\n"), std::string::npos) << sdp;
    for (const char* rid : {"q", "h", "f"}) {
        EXPECT_NE(sdp.find(std::string("a=mid:1_") + rid + "\r\n"), std::string::npos) << rid;
        EXPECT_NE(sdp.find(std::string("a=msid:- cam#") + rid + "\r\n"), std::string::npos) << rid;
    }
    // A mid read from the packets would be routed before their SSRC: no routing extension is left.
    EXPECT_EQ(sdp.find("sdes:mid"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("rtp-stream-id"), std::string::npos);
    EXPECT_EQ(sdp.find("a=rid:"), std::string::npos);
    EXPECT_EQ(sdp.find("a=simulcast"), std::string::npos);
    EXPECT_EQ(sdp.find("a=mid:1\r\n"), std::string::npos);
    EXPECT_EQ(sdp.find("a=ssrc:"), std::string::npos) << "no SSRC learnt yet";

    // With SSRCs learnt, each layer's section names its own.
    const auto learnt = splitSimulcastOffer(kSession + kData + kVideo, sdp, {{{"1", "q"}, 11}, {{"1", "f"}, 33}}).sdp;
    EXPECT_NE(learnt.find("a=mid:1_q\r\n"), std::string::npos);
    EXPECT_EQ(occurrences(learnt, "a=ssrc:"), 2u) << learnt;
    auto sectionOf = [&](const std::string& text, const std::string& mid) {
        auto at = text.find("a=mid:" + mid + "\r\n");
        auto end = text.find("m=", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    EXPECT_NE(sectionOf(learnt, "1_q").find("a=ssrc:11 "), std::string::npos) << learnt;
    EXPECT_EQ(sectionOf(learnt, "1_h").find("a=ssrc:"), std::string::npos) << learnt;
    EXPECT_NE(sectionOf(learnt, "1_f").find("a=ssrc:33 "), std::string::npos) << learnt;
}

// A camera and a shared screen sent with the same layer ids: every section of the server's form has
// a mid of its own, each learnt SSRC reaches its own track's layer, and the answer folds each back.
TEST(SimulcastSdp, TwoSimulcastSectionsWithTheSameLayersGetMidsOfTheirOwn) {
    std::string screen = kVideo;
    screen.replace(screen.find("a=mid:1"), 7, "a=mid:2");
    screen.replace(screen.find("a=msid:- cam"), 12, "a=msid:- scr");
    std::string session = kSession;
    session.replace(session.find("BUNDLE 0 1"), 10, "BUNDLE 0 1 2");
    const std::string offer = session + kData + kVideo + screen;
    const LayerSsrcs ssrcs{{{"1", "q"}, 11}, {{"2", "q"}, 21}, {{"2", "h"}, 22}};
    auto split = splitSimulcastOffer(offer, "", ssrcs);
    ASSERT_EQ(split.simulcast.size(), 2u);
    EXPECT_EQ(split.splitMids, (std::vector<std::string>{"0", "1_q", "1_h", "1_f", "2_q", "2_h", "2_f"}));
    std::set<std::string> unique(split.splitMids.begin(), split.splitMids.end());
    EXPECT_EQ(unique.size(), split.splitMids.size());
    EXPECT_NE(split.sdp.find("a=group:BUNDLE 0 1_q 1_h 1_f 2_q 2_h 2_f\r\n"), std::string::npos) << split.sdp;
    EXPECT_NE(split.sdp.find("a=mid:1_q\r\n"), std::string::npos);
    for (const auto& [layer, ssrc] : ssrcs) {
        const std::string mid = layerMid(layer.first, layer.second);
        auto at = split.sdp.find("a=mid:" + mid + "\r\n");
        ASSERT_NE(at, std::string::npos) << mid;
        auto end = split.sdp.find("m=", at);
        EXPECT_NE(split.sdp.substr(at, end - at).find("a=ssrc:" + std::to_string(ssrc) + " "), std::string::npos) << mid;
    }

    std::string answer = "v=0\r\no=- 3 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1_q 1_h 1_f 2_q 2_h 2_f\r\n" + kData;
    for (const auto& mid : std::vector<std::string>(split.splitMids.begin() + 1, split.splitMids.end())) {
        answer += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + mid + "\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
    }
    auto joined = joinSimulcastAnswer(answer, split.simulcast);
    EXPECT_EQ(occurrences(joined, "m=video"), 2u) << joined;
    EXPECT_NE(joined.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << joined;
    EXPECT_EQ(occurrences(joined, "a=simulcast:recv q;h;f\r\n"), 2u);
    // The client's packets carry the mid and the rid: both extensions are answered as offered.
    EXPECT_EQ(occurrences(joined, "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), 2u);
    EXPECT_EQ(occurrences(joined, "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"), 2u);
    EXPECT_LT(joined.find("a=mid:1\r\n"), joined.find("a=mid:2\r\n"));

    EXPECT_EQ(candidateTagInSplit(split, {"2", 2}), (CandidateTag{"2_q", 4}));
    EXPECT_EQ(candidateTagInOffer(split, {"2_f", 6}), (CandidateTag{"2", 2}));
    EXPECT_EQ(candidateTagInOffer(split, {"1_f", 3}), (CandidateTag{"1", 1}));
}

// A client's extension ids that are no numbers leave its section as it came (and never stop the
// server); an id with a direction is read as its number.
TEST(SimulcastSdp, ASectionWhoseRoutingExtensionIdsAreNoNumbersIsLeftAsItCame) {
    struct Case {
        const char* ridId;
        size_t simulcastSections;
    };
    const Case cases[] = {{"10", 1}, {"10/sendonly", 1}, {"x", 0}, {"", 0}, {"99999999999", 0}, {"0", 0}, {"1a", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ridId);
        std::string video = kVideo;
        video.replace(video.find("a=extmap:10 "), 12, std::string("a=extmap:") + c.ridId + " ");
        const auto split = splitSimulcastOffer(kSession + kData + video);
        ASSERT_EQ(split.simulcast.size(), c.simulcastSections);
        if (c.simulcastSections) {
            EXPECT_EQ(split.simulcast[0].ridExtensionId, 10);
        } else {
            EXPECT_EQ(split.sdp, kSession + kData + video);
        }
    }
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
    std::string answer = "v=0\r\no=- 3 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1_q 1_h 1_f\r\n" + kData;
    for (const char* rid : {"q", "h", "f"}) {
        answer += std::string("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1_") + rid +
                  "\r\na=extmap:3 urn:3gpp:video-orientation\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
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

TEST(SimulcastSdp, TheOtherMediaSectionsOfTheBundleDeclareNoRoutingExtension) {
    // The bundle's transport takes the header extensions of whichever section it set last: an audio
    // section still declaring the mid extension would have the layers' packets routed by their
    // mid (the client's section's, the same for every layer) before their SSRC.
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
    EXPECT_EQ(sdp.find("sdes:mid"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("rtp-stream-id"), std::string::npos) << sdp;
    // The rest of those sections stays (their SSRCs route them); the data section has no extensions.
    EXPECT_NE(sdp.find("a=mid:2\r\na=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=sendonly\r\n"
                       "a=ssrc:11 cname:x\r\n"),
              std::string::npos)
        << sdp;
    EXPECT_NE(sdp.find("a=mid:3\r\na=sendonly\r\na=ssrc:12 cname:x\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find(kData), std::string::npos);

    // Without a simulcast section nothing changes.
    const std::string plain = kSession + kData + audio + oneStream;
    EXPECT_EQ(splitSimulcastOffer(plain).sdp, plain);
}

// A microphone negotiated alone first has its mid extension negotiated; when a simulcast camera
// joins it, the audio section keeps it (libwebrtc refuses a change of a negotiated extension),
// while the layers, declared after it, declare none. A section first negotiated in the split form
// declares none either.
TEST(SimulcastSdp, ASectionNegotiatedBeforeTheSplitKeepsItsMidExtension) {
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
    EXPECT_EQ(occurrences(sdp, "sdes:mid"), 1u) << sdp;  // the audio's only

    // The next offer, applied after that split form, keeps both as they were.
    EXPECT_EQ(splitSimulcastOffer(kSession + kData + audio + kVideo, sdp).sdp, sdp);

    // Negotiated in the split form from the start, the audio declares no mid extension.
    const auto fromStart = splitSimulcastOffer(kSession + kData + audio + kVideo).sdp;
    EXPECT_EQ(fromStart.find("sdes:mid"), std::string::npos) << fromStart;
    EXPECT_EQ(splitSimulcastOffer(kSession + kData + audio + kVideo, fromStart).sdp, fromStart);
}

TEST(SimulcastSdp, CandidateTagsAreCarriedBetweenTheClientsOfferAndTheServersForm) {
    // Offer: data "0" (index 0), simulcast video "1" (index 1), audio "2" (index 2). Server's form:
    // "0", "1_q", "1_h", "1_f", "2".
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=msid:- mic\r\n";
    auto split = splitSimulcastOffer(kSession + kData + kVideo + audio);
    EXPECT_EQ(split.offerMids, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(split.splitMids, (std::vector<std::string>{"0", "1_q", "1_h", "1_f", "2"}));

    struct Case {
        CandidateTag client;
        CandidateTag server;
    };
    const Case toServer[] = {
        {{"1", 1}, {"1_q", 1}},                    // the simulcast section is its first layer's bundle tag
        {{"2", 2}, {"2", 4}},                    // a later section moves down by the added layers
        {{"0", 0}, {"0", 0}},
        {{std::nullopt, 1}, {"1_q", 1}},           // by index when the mid is missing
        {{"9", 7}, {"9", 7}},                    // unknown: unchanged
        {{std::nullopt, 5}, {std::nullopt, 5}},
    };
    for (const auto& c : toServer) {
        SCOPED_TRACE(c.client.mid.value_or("-") + "/" + std::to_string(c.client.mlineIndex));
        EXPECT_EQ(candidateTagInSplit(split, c.client), c.server);
    }
    const Case toClient[] = {
        {{"1", 1}, {"1_q", 1}},
        {{"1", 1}, {"1_h", 2}},                    // any layer's section is the client's section
        {{"1", 1}, {"1_f", 3}},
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
