// Malformed input never yields a message: binary and JSON decoding fail as a whole.

#include <string>

#include <gtest/gtest.h>

#include "Pelorix/Protos/IPCMessage.pb.h"
#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "ProtoTestHelpers.h"

namespace pelorix {
namespace {

using test::hex;

// Feeds broken binary and JSON input to the codec and checks that no message comes back. Two
// parameterised fixtures run one test body over a table of named inputs and also check the error
// text. The standalone tests cover nesting depth, the state of a target message after a failed
// decode, and a oneof given twice.
struct BadBytes {
  const char* name;
  std::string bytes;  // hex
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its name instead of a dump of the struct.
void PrintTo(const BadBytes& c, std::ostream* os) { *os << c.name; }

class MalformedBinary : public ::testing::TestWithParam<BadBytes> {};

TEST_P(MalformedBinary, SignalResponseFailsWithoutMessage) {
  std::string error;
  EXPECT_FALSE(decodeBinary<SignalResponse>(hex(GetParam().bytes), &error).has_value());
  EXPECT_EQ(error, "invalid binary encoding of pelorix.SignalResponse");
}

// A key is the field number times 8 plus the wire type, itself stored as a varint. 90 01 is 16 +
// 128 = 144, so field 18 (pong) as a varint; 82 01 is 130, field 16 (refresh_token) with a length.
// In NestedLengthPastEnd the outer length 3 fits, but the inner field claims 5 bytes with one
// left.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedBinary, ::testing::Values(
    BadBytes{"KeyWithoutValue", "90 01"},
    BadBytes{"KeyCutInHalf", "90"},
    BadBytes{"VarintCutShort", "90 01 ff"},
    BadBytes{"LengthPastEnd", "0a 05 0a 01"},
    BadBytes{"NestedLengthPastEnd", "0a 03 0a 05 0a"},
    BadBytes{"FieldNumberZero", "00"},
    BadBytes{"FieldNumberZeroLengthDelimited", "02 00"},
    BadBytes{"WireTypeSix", "0e"},
    BadBytes{"WireTypeSeven", "0f"},
    BadBytes{"VarintOfElevenBytes", "90 01 ff ff ff ff ff ff ff ff ff ff 01"},
    BadBytes{"EndGroupWithoutStart", "3c"},
    BadBytes{"InvalidUtf8Token", "82 01 01 ff"},
    BadBytes{"InvalidUtf8InsideJoin", "0a 05 0a 03 0a 01 ff"},
    BadBytes{"ValidJoinThenGarbage", "0a 00 0f"}));

// Unknown groups are the only thing that nests without bound in this schema.
std::string nestedGroups(int depth) {
  // Neither SignalResponse nor DataPacket has a field 7, so the parser must treat it as unknown. 7
  // * 8 + 3 gives 0x3b, and wire type 4 gives 0x3c.
  std::string out(depth, '\x3b');           // start group, field 7
  out.append(std::string(depth, '\x3c'));   // end group, field 7
  return out;
}

TEST(BinaryNesting, HundredLevelsCountingTheOutermostAreAccepted) {
  // The message itself counts as one level, so 99 groups make 100. Getting identical bytes back
  // shows that unknown fields are kept.
  auto decoded = decodeBinary<SignalResponse>(nestedGroups(99));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->SerializeAsString(), nestedGroups(99));
}

TEST(BinaryNesting, DeeperInputFails) {
  EXPECT_FALSE(decodeBinary<SignalResponse>(nestedGroups(100)).has_value());
  EXPECT_FALSE(decodeBinary<DataPacket>(nestedGroups(100000)).has_value());
}

TEST(BinaryDecode, FailureClearsTheTargetMessage) {
  SignalResponse response;
  response.set_pong(3);
  // A valid refresh token record followed by a truncated one: nothing of it may stay behind.
  EXPECT_FALSE(decodeBinaryInto(response, hex("82 01 01 61 90 01")));
  // pong was set before the call and refresh_token was parsed before the error; an unset oneof
  // shows that both are gone.
  EXPECT_EQ(response.message_case(), SignalResponse::MESSAGE_NOT_SET);
  EXPECT_EQ(response.ByteSizeLong(), 0u);
}

TEST(BinaryDecode, SingleByteIsNoDataPacket) {
  EXPECT_FALSE(decodeBinary<DataPacket>(hex("0a")).has_value());
}

struct BadJson {
  const char* name;
  const char* json;
};
void PrintTo(const BadJson& c, std::ostream* os) { *os << c.name; }

class MalformedJson : public ::testing::TestWithParam<BadJson> {};

TEST_P(MalformedJson, SignalResponseFailsWithReason) {
  std::string error;
  EXPECT_FALSE(decodeJson<SignalResponse>(GetParam().json, &error).has_value());
  EXPECT_TRUE(error.starts_with("invalid JSON for pelorix.SignalResponse: ")) << error;
  EXPECT_GT(error.size(), std::string("invalid JSON for pelorix.SignalResponse: ").size());
}

// TrickleRequest declares its field as candidateInit, so candidate_init is neither its JSON name
// nor its proto name and counts as an unknown key.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedJson, ::testing::Values(
    BadJson{"Empty", ""},
    BadJson{"Unclosed", "{"},
    BadJson{"NotAnObject", "[1]"},
    BadJson{"MissingValue", R"({"pong":})"},
    BadJson{"TwoMembers", R"({"join":{},"leave":{}})"},
    BadJson{"TrackPublishedAndPong", R"({"trackPublished":{},"pong":1})"},
    BadJson{"SameMemberTwice", R"({"pong":1,"pong":2})"},
    BadJson{"UnknownKey", R"({"bogus":1})"},
    BadJson{"UnknownKeyInPayload", R"({"join":{"bogus":1}})"},
    BadJson{"SnakeCaseOfCamelCaseProtoName", R"({"trickle":{"candidate_init":"x"}})"},
    BadJson{"UnknownEnumName", R"({"trickle":{"target":"NOPE"}})"},
    BadJson{"PongNotANumber", R"({"pong":"abc"})"},
    BadJson{"WrongTypeForMessage", R"({"join":5})"},
    BadJson{"InvalidUtf8", "{\"refreshToken\":\"\xff\"}"},
    BadJson{"NestedTooDeep", "{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":"
                             "{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":1"
                             "}}}}}}}}}}}}}}}}}}}}}"}));

TEST(JsonNesting, DeepArraysAndObjectsFailWithoutCrashing) {
  for (const char* open : {"[", "{\"a\":"}) {
    std::string json = "{\"join\":{\"otherParticipants\":";
    // 100000 unclosed levels must come back as an ordinary failure, not exhaust the stack.
    for (int i = 0; i < 100000; ++i) json += open;
    EXPECT_FALSE(decodeJson<SignalResponse>(json).has_value()) << open;
  }
  std::string objects;
  // This text is balanced: 101 wrappers around an empty object.
  for (int i = 0; i < 101; ++i) objects += "{\"join\":";
  objects += "{}";
  objects.append(101, '}');
  EXPECT_FALSE(decodeJson<SignalResponse>(objects).has_value());
}

TEST(JsonDecode, IpcOneofSetTwiceFails) {
  std::string error;
  EXPECT_FALSE(decodeJson<IPCMessage>(R"({"buffer":{"audioApp":{},"audioMic":{}}})", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace pelorix
