/*
 * Checks the shared WebRTC defaults: one serial queue and one constraints object for the whole
 * process, but a fresh configuration object from each call. Building a default configuration needs
 * that queue, so asking for one from work already running on it must raise a deadlock error.
 * Copying a configuration must carry its settings over without tying the copy to the source.
 */
#include "Pelorix/Extensions/WebRTCDefaults.h"

#include <gtest/gtest.h>

#include <thread>

namespace pelorix::sdk {
namespace {

using namespace platform::webrtc;

TEST(WebRTCDefaultsTest, QueueIsOneSerialQueueWithItsLabel) {
  EXPECT_EQ(webRTCQueue()->label(), "PelorixSDK.webRTC");
  EXPECT_EQ(webRTCQueue(), webRTCQueue());
}

TEST(WebRTCDefaultsTest, DefaultConfigurationsAreDistinctObjectsWithTheDefaultSettings) {
  auto a = pelorixDefaultConfiguration();
  auto b = pelorixDefaultConfiguration();
  ASSERT_TRUE(a && b);
  // The first check compares pointers, the second the values behind them: callers get equal
  // settings, but changing one object leaves the other alone.
  EXPECT_NE(a, b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->sdpSemantics, RTCSdpSemantics::unifiedPlan);
  EXPECT_EQ(a->continualGatheringPolicy, RTCContinualGatheringPolicy::gatherContinually);
  EXPECT_EQ(a->candidateNetworkPolicy, RTCCandidateNetworkPolicy::all);
  EXPECT_EQ(a->tcpCandidatePolicy, RTCTcpCandidatePolicy::enabled);
  EXPECT_EQ(a->iceTransportPolicy, RTCIceTransportPolicy::all);
  ASSERT_EQ(a->iceServers.size(), 1u);
  EXPECT_EQ(a->iceServers[0].urlStrings, defaultIceServers());
  EXPECT_EQ(a->iceServers[0].username, std::nullopt);
  EXPECT_EQ(a->iceServers[0].credential, std::nullopt);
  ASSERT_EQ(defaultIceServers().size(), 2u);
  for (const auto& url : defaultIceServers()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("stun:", 0), 0u);
    EXPECT_NE(url.find(":19302"), std::string::npos);
  }
}

TEST(WebRTCDefaultsTest, CopyKeepsEverySettingAndIsIndependent) {
  // Many fields are given values of their own because a field the copy misses would keep its
  // default, and the comparison can notice that only if the source differs from the default.
  RTCConfiguration source;
  source.enableDscp = true;
  source.iceServers = {RTCIceServer({"turn:127.0.0.1:3478"}, "u", "p")};
  source.certificate = RTCCertificate{"key", "cert"};
  source.bundlePolicy = RTCBundlePolicy::maxBundle;
  source.rtcpMuxPolicy = RTCRtcpMuxPolicy::negotiate;
  source.disableIPV6 = true;
  source.maxIPv6Networks = 2;
  source.audioJitterBufferMaxPackets = 50;
  source.iceConnectionReceivingTimeout = 1000;
  source.keyType = RTCEncryptionKeyType::RSA;
  source.iceCandidatePoolSize = 3;
  source.iceCheckMinInterval = 20;
  source.cryptoOptions = RTCCryptoOptions{true, true, false, false};
  source.turnLoggingId = "log";
  source.rtcpVideoReportIntervalMs = 500;
  source.enableImplicitRollback = true;
  source.iceInactiveTimeout = 9000;
  auto copy = copyConfiguration(source);
  EXPECT_EQ(*copy, source);
  // Changing the copy, including its server list, must not reach back into the source.
  copy->iceServers.clear();
  copy->iceTransportPolicy = RTCIceTransportPolicy::relay;
  EXPECT_EQ(source.iceServers.size(), 1u);
  EXPECT_EQ(source.iceTransportPolicy, RTCIceTransportPolicy::all);
}

TEST(WebRTCDefaultsTest, DefaultConstraintsAgreeOnDtlsSrtp) {
  const auto& c = defaultPCConstraints();
  EXPECT_TRUE(c.mandatory.empty());
  EXPECT_EQ(c.optional, (std::map<std::string, std::string>{{"DtlsSrtpKeyAgreement", "true"}}));
  // Equal addresses show that the same object is handed out again, not an equal one.
  EXPECT_EQ(&c, &defaultPCConstraints());
}

TEST(WebRTCDefaultsTest, FirstUseFromManyThreadsMakesOneQueue) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and needs no lock. The
  // elements are read only after all threads are joined.
  std::vector<const void*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = webRTCQueue().get(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(WebRTCDefaultsTest, ConnectionStateTexts) {
  // 6 and -1 are outside the named states and must fall back to "unknown".
  const std::pair<int, const char*> table[] = {{0, "new"},    {1, "connecting"}, {2, "connected"}, {3, "disconnected"},
                                               {4, "failed"}, {5, "closed"},     {6, "unknown"},   {-1, "unknown"}};
  for (auto [value, text] : table) EXPECT_EQ(description(static_cast<RTCPeerConnectionState>(value)), text);
}

TEST(WebRTCDefaultsTest, DefaultConfigurationOnTheQueueItselfFailsInsteadOfHanging) {
  // The queue is serial: a nested synchronous call would wait for the block that is itself
  // waiting. The error must come out through the outer sync.
  EXPECT_THROW(webRTCQueue()->sync([] { return pelorixDefaultConfiguration(); }), platform::dispatch::DispatchDeadlockError);
}

}  // namespace
}  // namespace pelorix::sdk
