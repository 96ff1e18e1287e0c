// JSON form: both name spellings, enums by name and number, 64-bit integers, bytes, timestamps,
// and the writer's output.

#include <string>

#include <gtest/gtest.h>

#include "Pelorix/Protos/IPCMessage.pb.h"
#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Protos/MessageEquality.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "ProtoTestHelpers.h"

namespace pelorix {
namespace {

using test::make;
using test::MessageFactory;

// Input text and the message it must decode to. Rows that should mean the same thing share one
// expected factory.
struct JsonCase {
  const char* name;
  const char* json;
  MessageFactory expected;
};
// Keeps the JSON text and the factory out of the test listing by printing the name alone.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// Stateless fixture for the reading direction; writing has its own, JsonEncoding, as its rows
// compare text instead of messages.
class JsonDecoding : public ::testing::TestWithParam<JsonCase> {};

// Decodes into an empty message of the expected type and compares messages, not text, so key
// spelling and number format in the input do not matter. The assertion on decoding prints the
// parser's error and stops before the comparison.
TEST_P(JsonDecoding, GivesTheExpectedMessage) {
  auto expected = GetParam().expected();
  auto decoded = std::unique_ptr<google::protobuf::Message>(expected->New());
  std::string error;
  ASSERT_TRUE(decodeJsonInto(*decoded, GetParam().json, &error)) << error;
  EXPECT_TRUE(messagesEqual(*decoded, *expected))
      << "decoded: " << decoded->ShortDebugString() << "\nexpected: " << expected->ShortDebugString();
}

// This factory and those after it are named so that several spellings of one input are held to the
// same result.
auto pong5 = make<SignalResponse>([](auto& m) { m.set_pong(5); });
auto trackPublished = make<SignalResponse>([](auto& m) { m.mutable_track_published(); });
auto joinPing = make<SignalResponse>([](auto& m) { m.mutable_join()->set_ping_timeout(15); });
auto addTrack = make<SignalRequest>([](auto& m) { m.mutable_add_track(); });
// Both calls fill the same trickle. The generated accessor is all lowercase, while the JSON key is
// candidateInit.
auto subscriberTrickle = make<SignalResponse>([](auto& m) {
  m.mutable_trickle()->set_candidateinit("c");
  m.mutable_trickle()->set_target(SUBSCRIBER);
});
// One second after the Unix epoch, which in JSON is the text 1970-01-01T00:00:01Z.
auto statsStart = make<RTPStats>([](auto& m) { m.mutable_start_time()->set_seconds(1); });
// Too large for 32 bits but below 2^53, so the unquoted JSON form is exact even if a parser holds
// numbers as doubles.
auto roomCreated = make<Room>([](auto& m) { m.set_creation_time(1234567890123); });

// The reader must accept the lowerCamelCase name as well as the schema's own name, and 64-bit
// integers as either a number or a string.
INSTANTIATE_TEST_SUITE_P(BothSpellings, JsonDecoding, ::testing::Values(
    JsonCase{"PongNumber", R"({"pong":5})", pong5},
    JsonCase{"PongString", R"({"pong":"5"})", pong5},
    JsonCase{"TrackPublishedJsonName", R"({"trackPublished":{}})", trackPublished},
    JsonCase{"TrackPublishedProtoName", R"({"track_published":{}})", trackPublished},
    JsonCase{"PingTimeoutJsonName", R"({"join":{"pingTimeout":15}})", joinPing},
    JsonCase{"PingTimeoutProtoName", R"({"join":{"ping_timeout":15}})", joinPing},
    JsonCase{"AddTrackJsonName", R"({"addTrack":{}})", addTrack},
    JsonCase{"AddTrackProtoName", R"({"add_track":{}})", addTrack},
    JsonCase{"StartTimeJsonName", R"({"startTime":"1970-01-01T00:00:01Z"})", statsStart},
    JsonCase{"StartTimeProtoName", R"({"start_time":"1970-01-01T00:00:01Z"})", statsStart},
    JsonCase{"CreationTimeString", R"({"creationTime":"1234567890123"})", roomCreated},
    JsonCase{"CreationTimeNumber", R"({"creation_time":1234567890123})", roomCreated}));

// SUBSCRIBER and 1 are the same value. The number 7 must be kept as it is, without falling back to
// a default.
INSTANTIATE_TEST_SUITE_P(Enums, JsonDecoding, ::testing::Values(
    JsonCase{"ByName", R"({"trickle":{"candidateInit":"c","target":"SUBSCRIBER"}})", subscriberTrickle},
    JsonCase{"ByNumber", R"({"trickle":{"candidateInit":"c","target":1}})", subscriberTrickle},
    JsonCase{"UnnamedNumber", R"({"trickle":{"target":7}})",
             make<SignalResponse>([](auto& m) {
               m.mutable_trickle()->set_target(static_cast<SignalTarget>(7));
             })},
    JsonCase{"NestedEnumByName", R"({"kind":"LOSSY"})",
             make<DataPacket>([](auto& m) { m.set_kind(DataPacket::LOSSY); })}));

// A null leaves the oneof unselected, unlike an empty string, which would select refreshToken.
// Bytes are base64, so AQI= is 01 02 and eA== is the letter x. JSON object keys are strings, so
// the map keys, including -1, have to be parsed from decimal text.
INSTANTIATE_TEST_SUITE_P(Values, JsonDecoding, ::testing::Values(
    JsonCase{"EmptyObjectHoldsNoMember", "{}", make<SignalResponse>()},
    JsonCase{"NullIsDefault", R"({"refreshToken":null})", make<SignalResponse>()},
    JsonCase{"PayloadAsBase64", R"({"user":{"participantSid":"a","payload":"AQI="}})",
             make<DataPacket>([](auto& m) {
               m.mutable_user()->set_participant_sid("a");
               m.mutable_user()->set_payload(std::string("\x01\x02", 2));
             })},
    JsonCase{"MapWithDecimalKeys", R"({"gapHistogram":{"3":7,"-1":2}})",
             make<RTPStats>([](auto& m) {
               (*m.mutable_gap_histogram())[3] = 7;
               (*m.mutable_gap_histogram())[-1] = 2;
             })},
    JsonCase{"IpcSample", R"({"buffer":{"timestampNs":"5","buffer":"eA==","audioApp":{}}})",
             make<IPCMessage>([](auto& m) {
               m.mutable_buffer()->set_timestampns(5);
               m.mutable_buffer()->set_buffer("x");
               m.mutable_buffer()->mutable_audioapp();
             })}));

// Reading an absent sub-message yields its default instance and does not create it, so the nested
// getters can be chained without presence checks. JOINING and UNSET are expected because they are
// the enum defaults.
TEST(JsonDecode, JoinWithoutParticipantReadsDefaults) {
  auto response = decodeJson<SignalResponse>(R"({"join":{"serverVersion":"1.0"}})");
  ASSERT_TRUE(response.has_value());
  // Checked with ASSERT because the expectations below would also hold for a default join, even if
  // another member had been selected.
  ASSERT_EQ(response->message_case(), SignalResponse::kJoin);
  EXPECT_FALSE(response->join().has_participant());
  EXPECT_EQ(response->join().participant().sid(), "");
  EXPECT_EQ(response->join().participant().state(), ParticipantInfo::JOINING);
  EXPECT_FALSE(response->join().participant().has_permission());
  EXPECT_EQ(response->join().client_configuration().force_relay(), UNSET);
}

// Input made of named keys must leave the unknown field set empty, otherwise the message would
// compare unequal to one built by hand. The count covers the packet's own set, as nested messages
// carry theirs separately.
TEST(JsonDecode, NeverFillsUnknownFields) {
  auto packet = decodeJson<DataPacket>(R"({"kind":1,"speaker":{"speakers":[{"sid":"a"}]}})");
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->speaker().speakers(0).sid(), "a");
  EXPECT_EQ(packet->GetReflection()->GetUnknownFields(*packet).field_count(), 0);
}

// The message comes before the text here, the reverse of JsonCase, following the direction of the
// conversion.
struct JsonOut {
  const char* name;
  MessageFactory message;
  const char* json;
};
// Gives encoding rows the same short label as the decoding ones.
void PrintTo(const JsonOut& c, std::ostream* os) { *os << c.name; }

class JsonEncoding : public ::testing::TestWithParam<JsonOut> {};

// Compares the text exactly, so spacing, key order and number format are all part of the
// expectation.
TEST_P(JsonEncoding, WritesTheStandardMapping) {
  EXPECT_EQ(encodeJson(*GetParam().message()), GetParam().json);
}

// 64-bit values are written as quoted strings and 32-bit ones as plain numbers, as timestampNs and
// width show side by side. Pong 0 still appears because it is a selected oneof member, whereas a
// default join response gives just {}. An enum number without a name is written as a number.
INSTANTIATE_TEST_SUITE_P(Cases, JsonEncoding, ::testing::Values(
    JsonOut{"DefaultsLeftOut", make<JoinResponse>(), "{}"},
    JsonOut{"JsonNamesAndInt64AsString",
            make<SignalResponse>([](auto& m) { m.mutable_join()->mutable_room()->set_creation_time(5); }),
            R"({"join":{"room":{"creationTime":"5"}}})"},
    JsonOut{"PongAsString", make<SignalResponse>([](auto& m) { m.set_pong(0); }), R"({"pong":"0"})"},
    JsonOut{"EnumByNameUnnamedByNumber",
            make<TrickleRequest>([](auto& m) { m.set_target(static_cast<SignalTarget>(7)); }),
            R"({"target":7})"},
    JsonOut{"EnumName", make<VideoLayer>([](auto& m) { m.set_quality(HIGH); }), R"({"quality":"HIGH"})"},
    JsonOut{"IpcEmptyMemberAsObject",
            make<IPCMessage>([](auto& m) { m.mutable_buffer()->mutable_audioapp(); }),
            R"({"buffer":{"audioApp":{}}})"},
    JsonOut{"IpcNumbersAndBytes",
            make<IPCMessage_Buffer>([](auto& m) {
              m.set_timestampns(7);
              m.set_buffer("x");
              m.mutable_video()->set_width(640);
            }),
            R"({"timestampNs":"7","buffer":"eA==","video":{"width":640}})"}));

}  // namespace
}  // namespace pelorix
