// The engine's process-wide factory and its helpers (they run real libwebrtc, hence this binary).

#include "Pelorix/Extensions/WebRTCFactory.h"

#include <gtest/gtest.h>

#include <set>

#include "Pelorix/Extensions/IceCandidate.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"

namespace pelorix::sdk {
namespace {

using namespace platform::webrtc;

// The packetization-mode is "0" where the level 5 description has "1", so an entry the rewrite
// left alone fails the comparison whatever profile is passed.
RTCVideoCodecInfo h264(const std::string& profile) {
  return RTCVideoCodecInfo("H264", {{"profile-level-id", profile}, {"packetization-mode", "0"}});
}

TEST(WebRTCFactoryTest, H264DescriptionIsConstrainedBaselineLevel5) {
  const auto& info = WebRTCFactory::h264BaselineLevel5CodecInfo();
  // Stops the test when the optional is empty, as the lines below dereference it.
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "H264");
  EXPECT_EQ(info->parameters, (std::map<std::string, std::string>{
                                  {"profile-level-id", "42e032"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}));
}

TEST(WebRTCFactoryTest, RewriteReplacesOnlyH264EntriesInPlace) {
  const auto level5 = *WebRTCFactory::h264BaselineLevel5CodecInfo();
  const RTCVideoCodecInfo vp8("VP8"), vp9("VP9", {{"profile-id", "0"}});
  // Each row is a codec list and what the rewrite must make of it. Order and length count in the
  // comparison: in the second row two different H264 profiles both become the level 5 entry and
  // stay two entries, and an empty list stays empty.
  const struct {
    std::vector<RTCVideoCodecInfo> in, out;
  } cases[] = {
      {{vp8, h264("640c1f"), vp9}, {vp8, level5, vp9}},
      {{h264("42001f"), h264("4d001f")}, {level5, level5}},
      {{vp8, vp9}, {vp8, vp9}},
      {{}, {}},
      {{RTCVideoCodecInfo("h264")}, {RTCVideoCodecInfo("h264")}},  // exact name only
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteCodecsIfNeeded(c.in), c.out);
}

TEST(WebRTCFactoryTest, CodecFactoriesOfferH264OnlyAsLevel5) {
  const auto level5 = *WebRTCFactory::h264BaselineLevel5CodecInfo();
  for (const auto& codecs : {VideoEncoderFactory().supportedCodecs(), VideoDecoderFactory().supportedCodecs(),
                             VideoEncoderFactorySimulcast().supportedCodecs()}) {
    // An empty list would skip the loop below and so pass its H264 check without testing anything.
    EXPECT_FALSE(codecs.empty());
    bool hasVp8 = false;
    for (const auto& c : codecs) {
      // H264 may be missing from a list without failing the test; if it is there, it has to equal
      // the level 5 entry.
      if (c.name == "H264") {
        EXPECT_EQ(c, level5);
      }
      hasVp8 |= c.name == "VP8";
    }
    EXPECT_TRUE(hasVp8);
  }
}

TEST(WebRTCFactoryTest, EncodingParametersSetOnlyWhatIsGiven) {
  auto video = WebRTCFactory::createRtpEncodingParameters("h", VideoEncoding(300000, 20), 2.0, true);
  EXPECT_EQ(video.rid, "h");
  EXPECT_TRUE(video.isActive);
  EXPECT_EQ(video.scaleResolutionDownBy, 2.0);
  EXPECT_EQ(video.maxBitrateBps, 300000);
  EXPECT_EQ(video.maxFramerate, 20);

  auto audio = WebRTCFactory::createRtpEncodingParameters(std::nullopt, AudioEncoding(32000), std::nullopt, true);
  EXPECT_EQ(audio.maxBitrateBps, 32000);
  EXPECT_EQ(audio.maxFramerate, std::nullopt);
  EXPECT_EQ(audio.rid, std::nullopt);

  // With no encoding given, only rid and isActive may differ from a default-constructed object.
  // Comparing whole objects also covers fields the checks above do not name.
  auto bare = WebRTCFactory::createRtpEncodingParameters("q", std::optional<VideoEncoding>(), std::nullopt, false);
  RTCRtpEncodingParameters expected;
  expected.rid = "q";
  expected.isActive = false;
  EXPECT_EQ(bare, expected);
}

TEST(WebRTCFactoryTest, SimpleObjectsCarryTheirArguments) {
  auto reliable = WebRTCFactory::createDataChannelConfiguration(true, -1);
  auto lossy = WebRTCFactory::createDataChannelConfiguration(true, 0);
  EXPECT_TRUE(reliable.isOrdered);
  EXPECT_EQ(reliable.maxRetransmits, -1);
  EXPECT_EQ(lossy.maxRetransmits, 0);
  EXPECT_EQ(WebRTCFactory::createDataBuffer({1, 2, 3}), RTCDataBuffer({1, 2, 3}, true));
  EXPECT_EQ(WebRTCFactory::createSessionDescription(RTCSdpType::answer, "v=0"), RTCSessionDescription(RTCSdpType::answer, "v=0"));
  EXPECT_TRUE(WebRTCFactory::createVideoCapturer());
  auto candidate = WebRTCFactory::createIceCandidate(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0})");
  EXPECT_EQ(candidate.sdpMLineIndex, 0);
  EXPECT_THROW(WebRTCFactory::createIceCandidate("{}"), IceCandidateDecodingError);
}

TEST(WebRTCFactoryTest, SharedFactoryMakesConnectionsAndTracksWithFreshIds) {
  // Has to come before the first peerConnectionFactory() call, because the factory keeps the
  // setting it was created with.
  WebRTCFactory::setBypassVoiceProcessing(false);
  auto& factory = WebRTCFactory::peerConnectionFactory();
  EXPECT_EQ(&factory, &WebRTCFactory::peerConnectionFactory());
  WebRTCFactory::setBypassVoiceProcessing(true);  // too late: the factory keeps its setting
  EXPECT_FALSE(factory.bypassVoiceProcessing());
  // Puts the process-wide flag back, so tests that run later in this binary do not inherit true.
  WebRTCFactory::setBypassVoiceProcessing(false);

  RTCConfiguration configuration;  // no ICE servers: loopback only
  auto pc = WebRTCFactory::createPeerConnection(configuration, defaultPCConstraints());
  ASSERT_TRUE(pc);
  auto source = WebRTCFactory::createVideoSource(true);
  auto t1 = WebRTCFactory::createVideoTrack(source);
  auto t2 = WebRTCFactory::createVideoTrack(source);
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1->trackId(), t2->trackId());
  EXPECT_EQ(t1->trackId().size(), 36u);
  EXPECT_EQ(t1->source(), source);
  auto audio = WebRTCFactory::createAudioTrack(WebRTCFactory::createAudioSource(std::nullopt));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->kind(), "audio");
  pc->close();
}

TEST(WebRTCFactoryTest, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = WebRTCFactory::makeUUID();
    // The length is asserted first because the next checks index into the text. In the 8-4-4-4-12
    // layout, index 14 (8+1+4+1) opens the third group and holds the version digit, and index 19
    // (14+4+1) opens the fourth and holds the variant. Lower-case letters would fail there.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  // The set drops repeats, so a size of 1000 means no two of the 1000 ids were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace pelorix::sdk
