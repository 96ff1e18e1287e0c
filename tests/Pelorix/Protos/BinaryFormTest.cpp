// Binary form of the schema messages: the byte vectors of the schema, in both directions.

#include <cmath>
#include <limits>
#include <optional>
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

using test::hex;
using test::make;
using test::MessageFactory;
using test::toHex;

// One row of the wire tests. The initializers are positional, so a row with three values leaves
// output as nullopt, which demands that encoding gives back the input bytes exactly. A fourth
// value is needed when reading normalises the bytes, for example when fields arrive out of order,
// repeat or get merged.
struct WireCase {
  const char* name;
  MessageFactory expected;      // what the input decodes to (and what is encoded)
  std::string input;            // bytes read
  std::optional<std::string> output = std::nullopt;  // bytes written; the input when not given
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as WireCase. Without it a failing row would be shown by a generic dump of the struct.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state. It ties the parameter type to the single test body below, and the
// suites instantiated on it differ just in their rows.
class WireVectors : public ::testing::TestWithParam<WireCase> {};

// Each row runs through three checks: the built message encodes to the output bytes, the input
// bytes decode to an equal message, and the decoded message encodes to the output bytes again. The
// last one shows that what was read, unknown fields included, survives a round trip.
TEST_P(WireVectors, EncodesDecodesAndWritesBack) {
  const WireCase& c = GetParam();
  const std::string input = hex(c.input);
  // The test is on whether an output was given, not on whether it is empty, so an explicit empty
  // string would still count as an expectation of no bytes.
  const std::string output = c.output ? hex(*c.output) : input;
  auto expected = c.expected();

  // Both sides are compared as hex text so that a mismatch prints readable bytes instead of raw
  // binary.
  EXPECT_EQ(toHex(expected->SerializeAsString()), toHex(output)) << "encoding";

  // New() creates an empty message of the same concrete type as expected, which lets one test body
  // serve all message types. The caller owns the result, hence the unique_ptr.
  auto decoded = std::unique_ptr<google::protobuf::Message>(expected->New());
  std::string error;
  // A failed decode ends the test here, because the comparisons after it would judge a message
  // that was not fully read.
  ASSERT_TRUE(decodeBinaryInto(*decoded, input, &error)) << error;
  EXPECT_TRUE(messagesEqual(*decoded, *expected))
      << "decoded: " << decoded->ShortDebugString() << "\nexpected: " << expected->ShortDebugString();
  EXPECT_EQ(toHex(decoded->SerializeAsString()), toHex(output)) << "written back";
}

// Puts a varint into the message's unknown field set through reflection. The number is not checked
// against the schema, so it can also be a declared one: number 1 on SpeakerInfo stands for a sid
// that arrived with the varint wire type, and encodes as 08 05 for the value 5.
template <class M>
void addUnknownVarint(M& m, int number, uint64_t value) {
  m.GetReflection()->MutableUnknownFields(&m)->AddVarint(number, value);
}
// Counterpart of addUnknownVarint for wire type 2. The value is the payload alone, since the tag
// and length are added on encoding: number 9 with an empty value becomes 4a 00, where 4a is 9 * 8
// + 2.
template <class M>
void addUnknownBytes(M& m, int number, const std::string& value) {
  m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(number, value);
}

// Compares equal to 0.0f but has its sign bit set, so it tells a writer that tests the value from
// one that tests the bits. The rows using it expect the field to be left out.
const float kNegZero = -0.0f;

// Conventions of every message: defaults, presence, unknown fields, merging, floats.
INSTANTIATE_TEST_SUITE_P(Conventions, WireVectors, ::testing::Values(
    WireCase{"DefaultSignalResponseIsEmpty", make<SignalResponse>(), ""},
    WireCase{"DefaultJoinResponseIsEmpty", make<JoinResponse>(), ""},
    WireCase{"DefaultRTPStatsIsEmpty", make<RTPStats>(), ""},
    WireCase{"DefaultTimedVersionIsEmpty", make<TimedVersion>(), ""},
    WireCase{"UnknownFieldWrittenAfterNamedFields",
             make<SpeakerInfo>([](auto& m) { m.set_sid("b"); addUnknownVarint(m, 99, 1); }),
             "98 06 01 0a 01 62", "0a 01 62 98 06 01"},
    WireCase{"StringFieldAsVarintIsUnknownAndKeepsValue",
             make<SpeakerInfo>([](auto& m) { m.set_sid("b"); addUnknownVarint(m, 1, 5); }),
             "0a 01 62 08 05"},
    WireCase{"UnrecognizedEnumNumberKept",
             make<VideoLayer>([](auto& m) { m.set_quality(static_cast<VideoQuality>(9)); }), "08 09"},
    WireCase{"LastScalarWins", make<SpeakerInfo>([](auto& m) { m.set_sid("b"); }),
             "0a 01 61 0a 01 62", "0a 01 62"},
    WireCase{"SubMessageOccurrencesMerge",
             make<ParticipantInfo>([](auto& m) {
               // Both calls reach the same sub-message, so the expected message has one permission
               // with two flags. The input carries them in two separate occurrences of field 11,
               // and the output joins these into one of length 4.
               m.mutable_permission()->set_can_subscribe(true);
               m.mutable_permission()->set_can_publish(true);
             }),
             "5a 02 08 01 5a 02 10 01", "5a 04 08 01 10 01"},
    WireCase{"NegativeZeroFloatNotWritten",
             make<SpeakerInfo>([](auto& m) { m.set_sid("b"); m.set_level(kNegZero); }), "0a 01 62"},
    WireCase{"NegativeZeroDoubleNotWritten",
             make<RTPStats>([](auto& m) { m.set_bitrate(-0.0); m.set_packet_loss_percentage(kNegZero); }),
             ""}));

// The first row sets header_bytes before bitrate, yet the bytes start with bitrate: tag 39 is
// field 7 with a 64-bit value, while b8 02 is 312, or field 39 as a varint. The map entry is
// written as a small message of its own, with key 3 under 08 and value 7 under 10. A negative tick
// count is sign-extended to 64 bits, so -1 fills a ten-byte varint.
INSTANTIATE_TEST_SUITE_P(RTPStatsAndTimedVersion, WireVectors, ::testing::Values(
    WireCase{"FieldsInNumberOrder",
             make<RTPStats>([](auto& m) { m.set_header_bytes(1); m.set_bitrate(1.0); }),
             "39 00 00 00 00 00 00 f0 3f b8 02 01"},
    WireCase{"PacketLossPercentage", make<RTPStats>([](auto& m) { m.set_packet_loss_percentage(0.5f); }),
             "55 00 00 00 3f"},
    WireCase{"GapHistogramEntry",
             make<RTPStats>([](auto& m) { (*m.mutable_gap_histogram())[3] = 7; }), "c2 01 04 08 03 10 07"},
    WireCase{"EmptyTimestampPresent", make<RTPStats>([](auto& m) { m.mutable_start_time(); }), "0a 00"},
    WireCase{"TimedVersionNegativeTicks",
             make<TimedVersion>([](auto& m) { m.set_unix_micro(1); m.set_ticks(-1); }),
             "08 01 10 ff ff ff ff ff ff ff ff ff 01"}));

// The casts set enum fields by number, and that number must come through reading and writing
// unchanged. Negative numbers are sign-extended like integers, so -1 takes ten bytes after the
// tag. POOR is expected to leave no bytes because it is the zero value of a field without
// presence.
INSTANTIATE_TEST_SUITE_P(ModelsEnums, WireVectors, ::testing::Values(
    WireCase{"TrackSourceSeven",
             make<TrackInfo>([](auto& m) { m.set_source(static_cast<TrackSource>(7)); }), "48 07"},
    WireCase{"DataPacketKindLossy", make<DataPacket>([](auto& m) { m.set_kind(DataPacket::LOSSY); }),
             "08 01"},
    WireCase{"DataPacketKindTwo",
             make<DataPacket>([](auto& m) { m.set_kind(static_cast<DataPacket::Kind>(2)); }), "08 02"},
    WireCase{"DisconnectReasonMinusOne",
             make<LeaveRequest>([](auto& m) { m.set_reason(static_cast<DisconnectReason>(-1)); }),
             "10 ff ff ff ff ff ff ff ff ff 01"},
    WireCase{"ZeroValuedEnumsCarryNoBytes",
             make<ConnectionQualityInfo>([](auto& m) { m.set_quality(POOR); }), ""}));

// These rows separate absent from empty: a permission that was merely touched is written as 5a 00,
// whereas false flags and the zero-valued AUDIO give nothing. Field 4 of the permission has no
// name in the schema, so its 20 01 is kept as unknown and moves behind the named 38 01. The width
// 1280 is 10 * 128 + 0, giving the varint 80 0a.
INSTANTIATE_TEST_SUITE_P(RoomParticipantTrack, WireVectors, ::testing::Values(
    WireCase{"PermissionAllFalse", make<ParticipantPermission>(), ""},
    WireCase{"PermissionHidden", make<ParticipantPermission>([](auto& m) { m.set_hidden(true); }), "38 01"},
    WireCase{"PermissionRecorder", make<ParticipantPermission>([](auto& m) { m.set_recorder(true); }),
             "40 01"},
    WireCase{"PermissionUnnamedNumberFourKept",
             make<ParticipantPermission>([](auto& m) { m.set_hidden(true); addUnknownVarint(m, 4, 1); }),
             "20 01 38 01", "38 01 20 01"},
    WireCase{"EmptyPermissionPresent", make<ParticipantInfo>([](auto& m) { m.mutable_permission(); }),
             "5a 00"},
    WireCase{"TrackInfoVideo", make<TrackInfo>([](auto& m) { m.set_type(VIDEO); }), "10 01"},
    WireCase{"TrackInfoAudioNotWritten", make<TrackInfo>([](auto& m) { m.set_type(AUDIO); }), ""},
    WireCase{"VideoLayerHigh1280",
             make<VideoLayer>([](auto& m) { m.set_quality(HIGH); m.set_width(1280); }), "08 02 10 80 0a"},
    WireCase{"RoomActiveRecording", make<Room>([](auto& m) { m.set_active_recording(true); }), "50 01"},
    WireCase{"TracksKeepOrder",
             make<ParticipantInfo>([](auto& m) {
               // The sids are deliberately not in alphabetical order, so sorting the list at any
               // stage would change the bytes.
               m.add_tracks()->set_sid("c");
               m.add_tracks()->set_sid("a");
               m.add_tracks()->set_sid("b");
             }),
             "22 03 0a 01 63 22 03 0a 01 61 22 03 0a 01 62"}));

// Shared payload of the DataPacket rows, returned by value so that each factory fills its message
// from a fresh copy. It encodes to seven bytes, 0a 01 61 12 02 01 02, which is why the enclosing
// member starts with 12 07. The explicit length makes the payload exactly two bytes.
UserPacket userA() {
  UserPacket u;
  u.set_participant_sid("a");
  u.set_payload(std::string("\x01\x02", 2));
  return u;
}

// user and speaker exclude each other. When both arrive, the later one replaces the earlier, so 12
// 00 1a 00 is written back as 1a 00. When the same member arrives twice its contents merge
// instead: pieces of 3 and 4 bytes become one of 7. An empty member still selects its case and is
// written with length 0.
INSTANTIATE_TEST_SUITE_P(DataPackets, WireVectors, ::testing::Values(
    WireCase{"UserPacket", make<UserPacket>([](auto& m) { m = userA(); }), "0a 01 61 12 02 01 02"},
    WireCase{"ReliableUserPacket", make<DataPacket>([](auto& m) { *m.mutable_user() = userA(); }),
             "12 07 0a 01 61 12 02 01 02"},
    WireCase{"LossyUserPacket",
             make<DataPacket>([](auto& m) { m.set_kind(DataPacket::LOSSY); *m.mutable_user() = userA(); }),
             "08 01 12 07 0a 01 61 12 02 01 02"},
    WireCase{"EmptySpeakerMember", make<DataPacket>([](auto& m) { m.mutable_speaker(); }), "1a 00"},
    WireCase{"LossyEmptyUser",
             make<DataPacket>([](auto& m) { m.set_kind(DataPacket::LOSSY); m.mutable_user(); }), "08 01 12 00"},
    WireCase{"SpeakerInfo",
             make<SpeakerInfo>([](auto& m) { m.set_sid("b"); m.set_level(0.5f); m.set_active(true); }),
             "0a 01 62 15 00 00 00 3f 18 01"},
    WireCase{"ParticipantTracks",
             make<ParticipantTracks>([](auto& m) {
               // Strings are never packed, so each track sid has its own 12 tag and length, in the
               // order added.
               m.set_participant_sid("p");
               m.add_track_sids("t1");
               m.add_track_sids("t2");
             }),
             "0a 01 70 12 02 74 31 12 02 74 32"},
    WireCase{"LaterMemberWins", make<DataPacket>([](auto& m) { m.mutable_speaker(); }), "12 00 1a 00",
             "1a 00"},
    WireCase{"SameMemberMerges", make<DataPacket>([](auto& m) { *m.mutable_user() = userA(); }),
             "12 03 0a 01 61 12 04 12 02 01 02", "12 07 0a 01 61 12 02 01 02"}));

// An empty sub-message is present and written with length 0, as with video. The disabled codec
// nests three levels, and each length covers all that lies inside it: 5 for the list, 3 for the
// codec, 1 for the mime. Setting 3 must survive as a bare number, and protocol -1 needs a ten-byte
// varint where 8 needs one byte.
INSTANTIATE_TEST_SUITE_P(ServerClientConfiguration, WireVectors, ::testing::Values(
    WireCase{"ForceRelayEnabled", make<ClientConfiguration>([](auto& m) { m.set_force_relay(ENABLED); }),
             "28 02"},
    WireCase{"ResumeConnectionDisabled",
             make<ClientConfiguration>([](auto& m) { m.set_resume_connection(DISABLED); }), "18 01"},
    WireCase{"EmptyVideoPresent", make<ClientConfiguration>([](auto& m) { m.mutable_video(); }), "0a 00"},
    WireCase{"ScreenHardwareEncoder",
             make<ClientConfiguration>([](auto& m) { m.mutable_screen()->set_hardware_encoder(ENABLED); }),
             "12 02 08 02"},
    WireCase{"DisabledCodec",
             make<ClientConfiguration>([](auto& m) { m.mutable_disabled_codecs()->add_codecs()->set_mime("x"); }),
             "22 05 0a 03 0a 01 78"},
    WireCase{"ForceRelayUnrecognized",
             make<ClientConfiguration>([](auto& m) { m.set_force_relay(static_cast<ClientConfigSetting>(3)); }),
             "28 03"},
    WireCase{"ServerProtocol", make<ServerInfo>([](auto& m) { m.set_protocol(8); }), "18 08"},
    WireCase{"ServerNegativeProtocol", make<ServerInfo>([](auto& m) { m.set_protocol(-1); }),
             "18 ff ff ff ff ff ff ff ff ff 01"},
    WireCase{"ServerEdition", make<ServerInfo>([](auto& m) { m.set_edition(ServerInfo::EDITION_1); }),
             "08 01"},
    WireCase{"ClientSdk", make<ClientInfo>([](auto& m) { m.set_sdk(ClientInfo::SDK_KIND_2); }), "08 02"},
    WireCase{"ClientNetwork", make<ClientInfo>([](auto& m) { m.set_network("wifi"); }),
             "52 04 77 69 66 69"}));

// Members of the envelope have presence, so a ping of 0 is written as 70 00 instead of being
// dropped. 300 is 2 * 128 + 44, which gives ac 02. A known number with the wrong wire type selects
// no member: 72 00 is number 14 as length-delimited and 08 00 is number 1 as a varint, and both
// stay in the unknown fields.
INSTANTIATE_TEST_SUITE_P(SignalRequestEnvelope, WireVectors, ::testing::Values(
    WireCase{"PingZero", make<SignalRequest>([](auto& m) { m.set_ping(0); }), "70 00"},
    WireCase{"Ping300", make<SignalRequest>([](auto& m) { m.set_ping(300); }), "70 ac 02"},
    WireCase{"PingMinusOne", make<SignalRequest>([](auto& m) { m.set_ping(-1); }),
             "70 ff ff ff ff ff ff ff ff ff 01"},
    WireCase{"EmptyLeave", make<SignalRequest>([](auto& m) { m.mutable_leave(); }), "42 00"},
    WireCase{"FieldNineIsUnknown",
             make<SignalRequest>([](auto& m) { m.mutable_mute(); addUnknownBytes(m, 9, ""); }),
             "4a 00 2a 00", "2a 00 4a 00"},
    WireCase{"MuteOccurrencesMerge",
             make<SignalRequest>([](auto& m) { m.mutable_mute()->set_sid("a"); m.mutable_mute()->set_muted(true); }),
             "2a 03 0a 01 61 2a 02 10 01", "2a 05 0a 01 61 10 01"},
    WireCase{"TrickleThenOfferHoldsOffer", make<SignalRequest>([](auto& m) { m.mutable_offer(); }),
             "1a 00 0a 00", "0a 00"},
    WireCase{"PingAsLengthDelimitedIsUnknown",
             make<SignalRequest>([](auto& m) { addUnknownBytes(m, 14, ""); }), "72 00"},
    WireCase{"OfferAsVarintIsUnknown", make<SignalRequest>([](auto& m) { addUnknownVarint(m, 1, 0); }),
             "08 00"},
    WireCase{"ClientLeave",
             make<LeaveRequest>([](auto& m) { m.set_can_reconnect(false); m.set_reason(CLIENT_INITIATED); }),
             "10 01"},
    WireCase{"SyncStateWithoutOffer",
             make<SyncState>([](auto& m) {
               // Touching answer and subscription is enough to make them present, giving 0a 00 and
               // 12 00, while the offer is not touched and leaves no bytes.
               m.mutable_answer();
               m.mutable_subscription();
               m.add_data_channels()->set_label("_lossy");
               // The pointer is kept so that label and id land on the same element, as another add
               // call would append a third channel. The first channel has no id set, so its entry
               // is 2 + 6 = 8 bytes, and this one is 2 + 9 + 2 = 13, or 0d.
               auto* reliable = m.add_data_channels();
               reliable->set_label("_reliable");
               reliable->set_id(1);
             }),
             "0a 00 12 00 22 08 0a 06 5f 6c 6f 73 73 79 22 0d 0a 09 5f 72 65 6c 69 61 62 6c 65 10 01"},
    WireCase{"NodeFailureFalseWritten", make<SimulateScenario>([](auto& m) { m.set_node_failure(false); }),
             "10 00"},
    WireCase{"SpeakerUpdateZeroWritten", make<SimulateScenario>([](auto& m) { m.set_speaker_update(0); }),
             "08 00"},
    WireCase{"CandidateProtocolTls",
             make<SimulateScenario>([](auto& m) { m.set_switch_candidate_protocol(TLS); }), "28 02"},
    WireCase{"CandidateProtocolThree",
             make<SimulateScenario>([](auto& m) {
               m.set_switch_candidate_protocol(static_cast<CandidateProtocol>(3));
             }),
             "28 03"},
    WireCase{"AllParticipantsOnly",
             make<SubscriptionPermission>([](auto& m) { m.set_all_participants(true); }), "08 01"}));

// Field numbers above 15 need a two-byte tag: pong is 18 * 8 + 0 = 144, written 90 01, and
// refresh_token is 16 * 8 + 2 = 130, written 82 01. A pong with the length-delimited wire type
// becomes 92 01 and goes to the unknown fields, so it does not displace a join read before it. A
// well-formed pong does.
INSTANTIATE_TEST_SUITE_P(SignalResponseEnvelope, WireVectors, ::testing::Values(
    WireCase{"PongZero", make<SignalResponse>([](auto& m) { m.set_pong(0); }), "90 01 00"},
    WireCase{"PongFive", make<SignalResponse>([](auto& m) { m.set_pong(5); }), "90 01 05"},
    WireCase{"EmptyRefreshToken", make<SignalResponse>([](auto& m) { m.set_refresh_token(""); }),
             "82 01 00"},
    WireCase{"FieldSevenIsUnknown",
             make<SignalResponse>([](auto& m) { m.mutable_join(); addUnknownBytes(m, 7, ""); }),
             "3a 00 0a 00", "0a 00 3a 00"},
    WireCase{"PongAsLengthDelimitedKeepsJoin",
             make<SignalResponse>([](auto& m) { m.mutable_join(); addUnknownBytes(m, 18, ""); }),
             "0a 00 92 01 00"},
    WireCase{"JoinThenAnswerHoldsAnswer", make<SignalResponse>([](auto& m) { m.mutable_answer(); }),
             "0a 00 12 00", "12 00"},
    WireCase{"JoinThenPongHoldsPong", make<SignalResponse>([](auto& m) { m.set_pong(5); }),
             "0a 00 90 01 05", "90 01 05"},
    WireCase{"UpdatesMergeLists",
             make<SignalResponse>([](auto& m) {
               // Both lines extend the same update. The two 5-byte occurrences in the input
               // therefore merge into one of 10 bytes, 2a 0a, with the participants in arrival
               // order.
               m.mutable_update()->add_participants()->set_sid("a");
               m.mutable_update()->add_participants()->set_sid("b");
             }),
             "2a 05 0a 03 0a 01 61 2a 05 0a 03 0a 01 62", "2a 0a 0a 03 0a 01 61 0a 03 0a 01 62"},
    WireCase{"JoinsMergeSecondScalarWins",
             make<SignalResponse>([](auto& m) {
               // Merging treats the fields of the join differently: the lists are concatenated,
               // while ping_timeout goes from 1 to 2 because the later scalar replaces the
               // earlier. The merged length is 5 + 5 + 2 = 12, or 0c.
               auto* j = m.mutable_join();
               j->add_other_participants()->set_sid("a");
               j->add_other_participants()->set_sid("b");
               j->set_ping_timeout(2);
             }),
             "0a 07 1a 03 0a 01 61 50 01 0a 07 1a 03 0a 01 62 50 02",
             "0a 0c 1a 03 0a 01 61 1a 03 0a 01 62 50 02"},
    WireCase{"TrickleTargetSevenKept",
             make<SignalResponse>([](auto& m) {
               m.mutable_trickle()->set_target(static_cast<SignalTarget>(7));
             }),
             "22 02 10 07"}));

// Setting a field without presence to its zero value is the same as not setting it, so muted
// false, AUDIO, UNKNOWN and PUBLISHER add no bytes. The height 720 is 5 * 128 + 80, giving d0 05.
// The client configuration is a sub-message, so touching it alone yields 42 00.
INSTANTIATE_TEST_SUITE_P(TrackTrickleMuteJoin, WireVectors, ::testing::Values(
    WireCase{"AddTrackVideo",
             make<AddTrackRequest>([](auto& m) { m.set_cid("c"); m.set_type(VIDEO); }), "0a 01 63 18 01"},
    WireCase{"AddTrackVideoWithSize",
             make<AddTrackRequest>([](auto& m) {
               m.set_cid("c");
               m.set_type(VIDEO);
               m.set_width(1280);
               m.set_height(720);
             }),
             "0a 01 63 18 01 20 80 0a 28 d0 05"},
    WireCase{"AddTrackDisableDtx", make<AddTrackRequest>([](auto& m) { m.set_disable_dtx(true); }), "38 01"},
    WireCase{"AddTrackAudioUnknownSourceNotWritten",
             make<AddTrackRequest>([](auto& m) { m.set_type(AUDIO); m.set_source(UNKNOWN); }), ""},
    WireCase{"TrickleSubscriber", make<TrickleRequest>([](auto& m) { m.set_target(SUBSCRIBER); }), "10 01"},
    WireCase{"TricklePublisherEmpty", make<TrickleRequest>([](auto& m) { m.set_target(PUBLISHER); }), ""},
    WireCase{"MuteTrue", make<MuteTrackRequest>([](auto& m) { m.set_sid("a"); m.set_muted(true); }),
             "0a 01 61 10 01"},
    WireCase{"MuteFalse", make<MuteTrackRequest>([](auto& m) { m.set_sid("a"); m.set_muted(false); }),
             "0a 01 61"},
    WireCase{"SimulcastCodec",
             make<SimulcastCodec>([](auto& m) { m.set_codec("a"); m.set_enable_simulcast_layers(true); }),
             "0a 01 61 18 01"},
    WireCase{"JoinPingSettings",
             make<JoinResponse>([](auto& m) { m.set_ping_timeout(15); m.set_ping_interval(5); }),
             "50 0f 58 05"},
    WireCase{"JoinNegativePingTimeout", make<JoinResponse>([](auto& m) { m.set_ping_timeout(-1); }),
             "50 ff ff ff ff ff ff ff ff ff 01"},
    WireCase{"JoinEmptyClientConfigurationPresent",
             make<JoinResponse>([](auto& m) { m.mutable_client_configuration(); }), "42 00"}));

// The audio members carry no data here, so the choice between them rests entirely on the tag: 22
// 00 for audioapp and 2a 00 for audiomic. They sit inside the buffer, which adds the outer 0a 02.
// A zero timestamp and empty buffer bytes are left out, and unknown field 9 is written behind the
// member even when it was read first.
INSTANTIATE_TEST_SUITE_P(IPC, WireVectors, ::testing::Values(
    WireCase{"DefaultIsEmpty", make<IPCMessage>(), ""},
    WireCase{"EmptyBufferSelected", make<IPCMessage>([](auto& m) { m.mutable_buffer(); }), "0a 00"},
    WireCase{"AudioMic", make<IPCMessage>([](auto& m) { m.mutable_buffer()->mutable_audiomic(); }),
             "0a 02 2a 00"},
    WireCase{"AudioApp", make<IPCMessage>([](auto& m) { m.mutable_buffer()->mutable_audioapp(); }),
             "0a 02 22 00"},
    WireCase{"VideoWidth", make<IPCMessage_Buffer_Video>([](auto& m) { m.set_width(640); }), "18 80 05"},
    WireCase{"DefaultsNotWritten",
             make<IPCMessage_Buffer>([](auto& m) { m.set_timestampns(0); m.set_buffer(""); }), ""},
    WireCase{"BufferFieldsThenMember",
             make<IPCMessage_Buffer>([](auto& m) {
               // All three kinds of content are set together, because the plain fields stay beside
               // the selected member and do not compete with it.
               m.set_timestampns(1);
               m.set_buffer("x");
               m.mutable_video()->set_height(2);
             }),
             "08 01 12 01 78 1a 02 20 02"},
    WireCase{"UnknownFieldKept",
             make<IPCMessage_Buffer>([](auto& m) { m.mutable_audioapp(); addUnknownVarint(m, 9, 1); }),
             "48 01 22 00", "22 00 48 01"}));

}  // namespace
}  // namespace pelorix
