// Conversions between WebRTC objects and signalling messages (needs a real data channel, hence
// this binary).

#include "Pelorix/Extensions/SignallingConversions.h"

#include <gtest/gtest.h>

#include "Pelorix/Types/Errors.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace pelorix::sdk {
namespace {

using namespace platform::webrtc;

// Each type goes to its message and back and must compare equal, with the SDP text untouched. Then
// unknown texts must be refused by an exception.
TEST(SignallingConversionsTest, SessionDescriptionTypesConvertBothWaysExactly) {
  const std::pair<RTCSdpType, const char*> table[] = {
      {RTCSdpType::offer, "offer"}, {RTCSdpType::prAnswer, "pranswer"}, {RTCSdpType::answer, "answer"}};
  for (auto [type, text] : table) {
    auto pb = toPBType(RTCSessionDescription(type, "v=0\r\n"));
    EXPECT_EQ(pb.type(), text);
    EXPECT_EQ(pb.sdp(), "v=0\r\n");
    EXPECT_EQ(toRTCType(pb), RTCSessionDescription(type, "v=0\r\n"));
  }
  // "rollback" is refused although RTCSdpType has such a value: the message form carries only
  // offer, pranswer and answer.
  for (const char* bad : {"Answer", "OFFER", "", "rollback", "offer "}) {
    pelorix::SessionDescription pb;
    pb.set_type(bad);
    try {
      toRTCType(pb);
      // Reached only if the conversion returned instead of throwing.
      ADD_FAILURE() << "converted " << bad;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.kind(), InternalError::Kind::convert);
      // The message ends with the rejected text exactly as received.
      EXPECT_EQ(std::string(e.what()), std::string("InternalError.convert Unknown session description type: ") + bad);
    }
  }
}

TEST(SignallingConversionsTest, IceServerCredentialsOnlyWhenGiven) {
  pelorix::ICEServer anonymous;
  anonymous.add_urls("stun:127.0.0.1:3478");
  anonymous.add_urls("turn:127.0.0.1:3478?transport=udp");
  auto a = toRTCType(anonymous);
  EXPECT_EQ(a.urlStrings, (std::vector<std::string>{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}));
  // Credentials never set must arrive as nullopt, so that a server without them differs from one
  // given empty ones.
  EXPECT_EQ(a.username, std::nullopt);
  EXPECT_EQ(a.credential, std::nullopt);

  // A copy, so the first message stays without credentials.
  pelorix::ICEServer withCredentials = anonymous;
  withCredentials.set_username("user");
  withCredentials.set_credential("secret");
  auto b = toRTCType(withCredentials);
  EXPECT_EQ(b.username, "user");
  EXPECT_EQ(b.credential, "secret");
}

TEST(SignallingConversionsTest, DataChannelInfoTakesLabelAndIdOrZero) {
  RTCPeerConnectionFactory factory;
  auto pc = factory.peerConnection(RTCConfiguration(), RTCMediaConstraints());
  ASSERT_TRUE(pc);
  auto unassigned = pc->dataChannel("_lossy", RTCDataChannelConfiguration());
  RTCDataChannelConfiguration fixed;
  // A channel negotiated by the application brings its own id, so 7 is known at once. The other
  // channel waits for the connection to assign one, and nothing connects here.
  fixed.isNegotiated = true;
  fixed.channelId = 7;
  auto assigned = pc->dataChannel("_reliable", fixed);
  ASSERT_TRUE(unassigned && assigned);
  // Establishes the case the next check is about: a negative id, meaning none assigned yet, is
  // written to the message as 0.
  EXPECT_LT(unassigned->channelId(), 0);
  auto info = toPXInfoType(*unassigned);
  EXPECT_EQ(info.label(), "_lossy");
  EXPECT_EQ(info.id(), 0u);
  EXPECT_EQ(info.target(), pelorix::PUBLISHER);
  EXPECT_EQ(toPXInfoType(*assigned).id(), 7u);
  // Channels are released before their connection is closed, and the connection before the
  // factory, which goes at the end of the scope.
  unassigned.reset();
  assigned.reset();
  pc->close();
  pc.reset();
}

}  // namespace
}  // namespace pelorix::sdk
