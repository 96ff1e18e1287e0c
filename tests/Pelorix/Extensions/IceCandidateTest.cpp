/*
 * Checks the JSON form of an ICE candidate in both directions. Candidates are written with
 * toJsonString and read back with fromJsonString, then compared as whole objects, so a field lost
 * on either side shows up. Text that is not a usable candidate must raise
 * IceCandidateDecodingError, while bytes that are not valid UTF-8 must raise InternalError of kind
 * convert. The last test carries the same JSON on into the WebRTC candidate type and back.
 */
#include "Pelorix/Extensions/IceCandidate.h"

#include <gtest/gtest.h>

#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {
namespace {

// Contains no quote, backslash or slash, so JSON escaping leaves it alone and the expected text
// can be built by plain concatenation.
const std::string kLine = "candidate:842163049 1 udp 1677729535 127.0.0.1 46154 typ srflx raddr 0.0.0.0 rport 0";

TEST(IceCandidateTest, EncodesCompactJsonThatReadsBackToTheSameFields) {
  IceCandidate c(kLine, 0, "0");
  const auto json = c.toJsonString();
  EXPECT_EQ(json, R"({"sdpMLineIndex":0,"sdpMid":"0","candidate":")" + kLine + R"("})");
  EXPECT_EQ(IceCandidate::fromJsonString(json), c);

  // An absent mid leaves the key out instead of writing null, though the reader takes null as
  // absent too.
  IceCandidate noMid(kLine, 3, std::nullopt);
  const auto withoutMid = noMid.toJsonString();
  EXPECT_EQ(withoutMid.find("sdpMid"), std::string::npos);
  EXPECT_EQ(IceCandidate::fromJsonString(withoutMid), noMid);
}

TEST(IceCandidateTest, ReadsKeysInAnyOrderAndIgnoresOthers) {
  const struct {
    std::string json;
    IceCandidate expected;
  } cases[] = {
      {R"({"candidate":"a","sdpMid":"v","sdpMLineIndex":2})", {"a", 2, "v"}},
      {R"({"sdpMid":null,"candidate":"a","sdpMLineIndex":1})", {"a", 1, std::nullopt}},
      {R"({"candidate":"a","sdpMLineIndex":-5,"usernameFragment":"x","extra":{"deep":[1,2]}})", {"a", -5, std::nullopt}},
      {R"( { "candidate" : "a" , "sdpMLineIndex" : 2147483647 } )", {"a", 2147483647, std::nullopt}},
      {R"({"candidate":"a","sdpMLineIndex":1.0})", {"a", 1, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(IceCandidate::fromJsonString(c.json), c.expected) << c.json;
}

TEST(IceCandidateTest, MalformedJsonIsADecodingError) {
  // The index must fit a signed 32-bit integer: 2147483648 and -2147483649 are each one step
  // outside. The last entry is 10000 nested arrays, which must end in the same error.
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      "\"candidate\"",
      R"({"sdpMLineIndex":0})",
      R"({"candidate":"a"})",
      R"({"candidate":5,"sdpMLineIndex":0})",
      R"({"candidate":"a","sdpMLineIndex":"0"})",
      R"({"candidate":"a","sdpMLineIndex":2147483648})",
      R"({"candidate":"a","sdpMLineIndex":-2147483649})",
      R"({"candidate":"a","sdpMLineIndex":1.5})",
      R"({"candidate":"a","sdpMLineIndex":0,"sdpMid":7})",
      R"({"candidate":"a","sdpMLineIndex":0)",
      std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const auto& text : bad) EXPECT_THROW(IceCandidate::fromJsonString(text), IceCandidateDecodingError) << text.substr(0, 40);
}

TEST(IceCandidateTest, InvalidUtf8IsAConversionError) {
  try {
    // The byte 0xFF never occurs in UTF-8.
    IceCandidate::fromJsonString("{\"candidate\":\"\xff\",\"sdpMLineIndex\":0}");
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.kind(), InternalError::Kind::convert);
    EXPECT_STREQ(e.what(), "InternalError.convert Failed to convert String to Data");
  }
  try {
    IceCandidate("\xc0\xaf", 0, std::nullopt).toJsonString();  // overlong encoding
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.kind(), InternalError::Kind::convert);
    EXPECT_STREQ(e.what(), "InternalError.convert Failed to convert Data to String");
  }
}

TEST(IceCandidateTest, MakesTheWebRTCCandidate) {
  auto rtc = rtcIceCandidateFromJsonString(IceCandidate(kLine, 1, "audio").toJsonString());
  EXPECT_EQ(rtc.sdp, kLine);
  EXPECT_EQ(rtc.sdpMLineIndex, 1);
  EXPECT_EQ(rtc.sdpMid, "audio");
  EXPECT_EQ(IceCandidate(rtc), IceCandidate(kLine, 1, "audio"));
}

}  // namespace
}  // namespace pelorix::sdk
