/*
 * Checks small WebRTC value types without making a connection: each test builds values in place
 * and compares what the conversions, copies and descriptions give back. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCSessionDescription.h"
#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {
namespace {

// Walks one table in both directions, so the two conversions have to agree on each of the four
// types. Text that differs by case or a trailing space gives nullopt; it is neither trimmed nor
// folded.
TEST(RTCSessionDescriptionTest, TypeTextsRoundTripAndAreCaseSensitive) {
  const std::pair<RTCSdpType, const char*> table[] = {
      {RTCSdpType::offer, "offer"},
      {RTCSdpType::prAnswer, "pranswer"},
      {RTCSdpType::answer, "answer"},
      {RTCSdpType::rollback, "rollback"},
  };
  for (const auto& [type, text] : table) {
    EXPECT_EQ(RTCSessionDescription::stringForType(type), text);
    EXPECT_EQ(RTCSessionDescription::typeForString(text), type);
  }
  EXPECT_EQ(RTCSessionDescription::typeForString("Answer"), std::nullopt);
  EXPECT_EQ(RTCSessionDescription::typeForString(""), std::nullopt);
  EXPECT_EQ(RTCSessionDescription::typeForString("offer "), std::nullopt);
}

TEST(RTCPeerConnectionStateTest, TextFormsIncludeUnknownForOutOfRangeValues) {
  EXPECT_EQ(toString(RTCPeerConnectionState::new_), "new");
  EXPECT_EQ(toString(RTCPeerConnectionState::closed), "closed");
  // The casts make values on either side of the enumerators, which must give a text too.
  EXPECT_EQ(toString(static_cast<RTCPeerConnectionState>(6)), "unknown");
  EXPECT_EQ(toString(static_cast<RTCPeerConnectionState>(-1)), "unknown");
}

TEST(RTCConfigurationTest, CopyIsIndependentOfTheSource) {
  RTCConfiguration source;
  source.iceServers = {RTCIceServer({"stun:127.0.0.1:3478"}, "user", "pass")};
  source.iceCheckMinInterval = 50;
  source.cryptoOptions = RTCCryptoOptions{true, false, true, false};
  RTCConfiguration copy = source;
  // Equality is checked before the edits, so the inequality at the end can come only from them.
  EXPECT_EQ(copy, source);
  copy.iceServers.clear();
  copy.iceTransportPolicy = RTCIceTransportPolicy::relay;
  EXPECT_EQ(source.iceServers.size(), 1u);
  EXPECT_EQ(source.iceTransportPolicy, RTCIceTransportPolicy::all);
  EXPECT_NE(copy, source);
}

TEST(RTCIceCandidateTest, DescriptionCarriesEveryField) {
  RTCIceCandidate c("candidate:1 1 udp 1 127.0.0.1 5000 typ host", 2, "video");
  // The order differs from the constructor's: mid, then line index, then the candidate text, each
  // ended by a newline.
  EXPECT_EQ(c.description(), "RTCIceCandidate:\nvideo\n2\ncandidate:1 1 udp 1 127.0.0.1 5000 typ host\n");
}

}  // namespace
}  // namespace platform::webrtc
