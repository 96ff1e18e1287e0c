// The compiled schema has the messages, field numbers, types, JSON names and enum values that the
// signalling protocol and the IPC envelope define. A typo in a .proto file shows up here.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "Pelorix/Protos/IPCMessage.pb.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace pelorix {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Turns the descriptors compiled into the test binary into short strings and compares them with
// hand-written tables. For messages, shape() looks up a type by full name, sorts its fields by
// number and calls typeText() for the type part of each entry; one parameterised test then
// compares the whole string. Enums get a similar table of value names. Two further tests walk the
// descriptors to check JSON names and exercise the generated oneof accessors. A deliberate schema
// change therefore needs the matching table row changed with it.
std::string typeText(const FieldDescriptor* f) {
  std::string t;
  // This test has to come first. A map field is also repeated and has a generated entry message as
  // its type, so the later branches would print it as a list of that entry. With it, gap_histogram
  // gives "map<int32,uint32>".
  if (f->is_map()) {
    return "map<" + std::string(f->message_type()->map_key()->type_name()) + "," +
           std::string(f->message_type()->map_value()->type_name()) + ">";
  }
  if (f->is_repeated()) t = "*";
  // For messages and enums, type_name() would give just "message" or "enum", so the declared name
  // is used. It is the short name without package or outer type: pelorix.ParticipantInfo.State
  // appears as "State", and a repeated Codec as "*Codec".
  if (f->message_type()) return t + f->message_type()->name();
  if (f->enum_type()) return t + f->enum_type()->name();
  return t + f->type_name();
}

// "number name type" per field in number order; a leading "*" marks a list, "|" a oneof member.
std::string shape(const std::string& fullName) {
  const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
  // A misspelt or removed message gives a readable mismatch against the expected text instead of a
  // null dereference. It also stays distinct from a message without fields, which gives an empty
  // string.
  if (d == nullptr) return "missing";
  std::string out;
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // field(i) follows the order of declaration in the .proto file. Sorting by number makes the
  // result independent of that order, so moving a field in the source without renumbering it does
  // not fail the test.
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  for (const auto* f : fields) {
    if (!out.empty()) out += ", ";
    // The real_ variant ignores the synthetic oneof that protobuf creates for a proto3 optional
    // field, so such a field would get no "|". A true member such as offer in SignalRequest gives
    // "1 |offer SessionDescription".
    out += std::to_string(f->number()) + " " + (f->real_containing_oneof() ? "|" : "") + f->name() +
           " " + typeText(f);
  }
  return out;
}

struct Shape {
  const char* message;
  const char* fields;
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.message; }

class MessageShapes : public ::testing::TestWithParam<Shape> {};

// The full string is compared, so an added, removed, renamed, renumbered or retyped field fails,
// as does one moved into or out of a oneof. A message without a row in the tables is not looked
// at.
TEST_P(MessageShapes, MatchTheProtocol) { EXPECT_EQ(shape(GetParam().message), GetParam().fields); }

// Adjacent literals are joined by the compiler, so each piece that continues on the next line must
// end with the ", " that shape() puts between fields. Gaps in the numbers are part of the
// expectation: ParticipantPermission goes from 3 to 7, and giving a field one of the numbers
// between them changes the string.
INSTANTIATE_TEST_SUITE_P(Models, MessageShapes, ::testing::Values(
    Shape{"pelorix.Room", "1 sid string, 2 name string, 3 empty_timeout uint32, 4 max_participants uint32, "
          "5 creation_time int64, 6 turn_password string, 7 enabled_codecs *Codec, 8 metadata string, "
          "9 num_participants uint32, 10 active_recording bool"},
    Shape{"pelorix.Codec", "1 mime string, 2 fmtp_line string"},
    Shape{"pelorix.ParticipantPermission", "1 can_subscribe bool, 2 can_publish bool, "
          "3 can_publish_data bool, 7 hidden bool, 8 recorder bool"},
    Shape{"pelorix.ParticipantInfo", "1 sid string, 2 identity string, 3 state State, 4 tracks *TrackInfo, "
          "5 metadata string, 6 joined_at int64, 9 name string, 10 version uint32, "
          "11 permission ParticipantPermission, 12 region string, 13 is_publisher bool"},
    Shape{"pelorix.SimulcastCodecInfo", "1 mime_type string, 2 mid string, 3 cid string, 4 layers *VideoLayer"},
    Shape{"pelorix.TrackInfo", "1 sid string, 2 type TrackType, 3 name string, 4 muted bool, 5 width uint32, "
          "6 height uint32, 7 simulcast bool, 8 disable_dtx bool, 9 source TrackSource, "
          "10 layers *VideoLayer, 11 mime_type string, 12 mid string, 13 codecs *SimulcastCodecInfo, "
          "14 stereo bool, 15 disable_red bool"},
    Shape{"pelorix.VideoLayer", "1 quality VideoQuality, 2 width uint32, 3 height uint32, 4 bitrate uint32, "
          "5 ssrc uint32"},
    Shape{"pelorix.DataPacket", "1 kind Kind, 2 |user UserPacket, 3 |speaker ActiveSpeakerUpdate"},
    Shape{"pelorix.UserPacket", "1 participant_sid string, 2 payload bytes, 3 destination_sids *string"},
    Shape{"pelorix.ActiveSpeakerUpdate", "1 speakers *SpeakerInfo"},
    Shape{"pelorix.SpeakerInfo", "1 sid string, 2 level float, 3 active bool"},
    Shape{"pelorix.ParticipantTracks", "1 participant_sid string, 2 track_sids *string"},
    Shape{"pelorix.ServerInfo", "1 edition Edition, 2 version string, 3 protocol int32, 4 region string, "
          "5 node_id string, 6 debug_info string"},
    Shape{"pelorix.ClientInfo", "1 sdk SDK, 2 version string, 3 protocol int32, 4 os string, "
          "5 os_version string, 6 device_model string, 7 browser string, 8 browser_version string, "
          "9 address string, 10 network string"},
    Shape{"pelorix.ClientConfiguration", "1 video VideoConfiguration, 2 screen VideoConfiguration, "
          "3 resume_connection ClientConfigSetting, 4 disabled_codecs DisabledCodecs, "
          "5 force_relay ClientConfigSetting"},
    Shape{"pelorix.VideoConfiguration", "1 hardware_encoder ClientConfigSetting"},
    Shape{"pelorix.DisabledCodecs", "1 codecs *Codec"},
    Shape{"pelorix.RTPStats", "1 start_time Timestamp, 2 end_time Timestamp, 3 duration double, "
          "4 packets uint32, 5 packet_rate double, 6 bytes uint64, 7 bitrate double, 8 packets_lost uint32, "
          "9 packet_loss_rate double, 10 packet_loss_percentage float, 11 packets_duplicate uint32, "
          "12 packet_duplicate_rate double, 13 bytes_duplicate uint64, 14 bitrate_duplicate double, "
          "15 packets_padding uint32, 16 packet_padding_rate double, 17 bytes_padding uint64, "
          "18 bitrate_padding double, 19 packets_out_of_order uint32, 20 frames uint32, "
          "21 frame_rate double, 22 jitter_current double, 23 jitter_max double, "
          "24 gap_histogram map<int32,uint32>, 25 nacks uint32, 26 nack_misses uint32, 27 plis uint32, "
          "28 last_pli Timestamp, 29 firs uint32, 30 last_fir Timestamp, 31 rtt_current uint32, "
          "32 rtt_max uint32, 33 key_frames uint32, 34 last_key_frame Timestamp, 35 layer_lock_plis uint32, "
          "36 last_layer_lock_pli Timestamp, 37 nack_acks uint32, 38 nack_repeated uint32, "
          "39 header_bytes uint64, 40 header_bytes_duplicate uint64, 41 header_bytes_padding uint64"},
    Shape{"pelorix.TimedVersion", "1 unix_micro int64, 2 ticks int32"}));

// Every field of SignalRequest and SignalResponse carries the "|" mark, so one envelope holds at
// most one payload. SignalRequest has no field 9 and SignalResponse no field 7; the nesting tests
// for malformed input rely on the latter to build unknown groups.
INSTANTIATE_TEST_SUITE_P(Rtc, MessageShapes, ::testing::Values(
    Shape{"pelorix.SignalRequest", "1 |offer SessionDescription, 2 |answer SessionDescription, "
          "3 |trickle TrickleRequest, 4 |add_track AddTrackRequest, 5 |mute MuteTrackRequest, "
          "6 |subscription UpdateSubscription, 7 |track_setting UpdateTrackSettings, 8 |leave LeaveRequest, "
          "10 |update_layers UpdateVideoLayers, 11 |subscription_permission SubscriptionPermission, "
          "12 |sync_state SyncState, 13 |simulate SimulateScenario, 14 |ping int64"},
    Shape{"pelorix.SignalResponse", "1 |join JoinResponse, 2 |answer SessionDescription, "
          "3 |offer SessionDescription, 4 |trickle TrickleRequest, 5 |update ParticipantUpdate, "
          "6 |track_published TrackPublishedResponse, 8 |leave LeaveRequest, 9 |mute MuteTrackRequest, "
          "10 |speakers_changed SpeakersChanged, 11 |room_update RoomUpdate, "
          "12 |connection_quality ConnectionQualityUpdate, 13 |stream_state_update StreamStateUpdate, "
          "14 |subscribed_quality_update SubscribedQualityUpdate, "
          "15 |subscription_permission_update SubscriptionPermissionUpdate, 16 |refresh_token string, "
          "17 |track_unpublished TrackUnpublishedResponse, 18 |pong int64"},
    Shape{"pelorix.SimulcastCodec", "1 codec string, 2 cid string, 3 enable_simulcast_layers bool"},
    Shape{"pelorix.AddTrackRequest", "1 cid string, 2 name string, 3 type TrackType, 4 width uint32, "
          "5 height uint32, 6 muted bool, 7 disable_dtx bool, 8 source TrackSource, 9 layers *VideoLayer, "
          "10 simulcast_codecs *SimulcastCodec, 11 sid string, 12 stereo bool, 13 disable_red bool"},
    Shape{"pelorix.TrickleRequest", "1 candidateInit string, 2 target SignalTarget"},
    Shape{"pelorix.MuteTrackRequest", "1 sid string, 2 muted bool"},
    Shape{"pelorix.JoinResponse", "1 room Room, 2 participant ParticipantInfo, "
          "3 other_participants *ParticipantInfo, 4 server_version string, 5 ice_servers *ICEServer, "
          "6 subscriber_primary bool, 7 alternative_url string, 8 client_configuration ClientConfiguration, "
          "9 server_region string, 10 ping_timeout int32, 11 ping_interval int32, 12 server_info ServerInfo"},
    Shape{"pelorix.TrackPublishedResponse", "1 cid string, 2 track TrackInfo"},
    Shape{"pelorix.TrackUnpublishedResponse", "1 track_sid string"},
    Shape{"pelorix.SessionDescription", "1 type string, 2 sdp string"},
    Shape{"pelorix.ParticipantUpdate", "1 participants *ParticipantInfo"},
    Shape{"pelorix.UpdateSubscription", "1 track_sids *string, 2 subscribe bool, "
          "3 participant_tracks *ParticipantTracks"},
    Shape{"pelorix.UpdateTrackSettings", "1 track_sids *string, 3 disabled bool, 4 quality VideoQuality, "
          "5 width uint32, 6 height uint32, 7 fps uint32"},
    Shape{"pelorix.LeaveRequest", "1 can_reconnect bool, 2 reason DisconnectReason"},
    Shape{"pelorix.UpdateVideoLayers", "1 track_sid string, 2 layers *VideoLayer"},
    Shape{"pelorix.ICEServer", "1 urls *string, 2 username string, 3 credential string"},
    Shape{"pelorix.SpeakersChanged", "1 speakers *SpeakerInfo"},
    Shape{"pelorix.RoomUpdate", "1 room Room"},
    Shape{"pelorix.ConnectionQualityInfo", "1 participant_sid string, 2 quality ConnectionQuality, 3 score float"},
    Shape{"pelorix.ConnectionQualityUpdate", "1 updates *ConnectionQualityInfo"},
    Shape{"pelorix.StreamStateInfo", "1 participant_sid string, 2 track_sid string, 3 state StreamState"},
    Shape{"pelorix.StreamStateUpdate", "1 stream_states *StreamStateInfo"},
    Shape{"pelorix.SubscribedQuality", "1 quality VideoQuality, 2 enabled bool"},
    Shape{"pelorix.SubscribedCodec", "1 codec string, 2 qualities *SubscribedQuality"},
    Shape{"pelorix.SubscribedQualityUpdate", "1 track_sid string, 2 subscribed_qualities *SubscribedQuality, "
          "3 subscribed_codecs *SubscribedCodec"},
    Shape{"pelorix.TrackPermission", "1 participant_sid string, 2 all_tracks bool, 3 track_sids *string, "
          "4 participant_identity string"},
    Shape{"pelorix.SubscriptionPermission", "1 all_participants bool, 2 track_permissions *TrackPermission"},
    Shape{"pelorix.SubscriptionPermissionUpdate", "1 participant_sid string, 2 track_sid string, 3 allowed bool"},
    Shape{"pelorix.SyncState", "1 answer SessionDescription, 2 subscription UpdateSubscription, "
          "3 publish_tracks *TrackPublishedResponse, 4 data_channels *DataChannelInfo, "
          "5 offer SessionDescription"},
    Shape{"pelorix.DataChannelInfo", "1 label string, 2 id uint32, 3 target SignalTarget"},
    Shape{"pelorix.SimulateScenario", "1 |speaker_update int32, 2 |node_failure bool, 3 |migration bool, "
          "4 |server_leave bool, 5 |switch_candidate_protocol CandidateProtocol"}));

// These types have no package, so the lookup names start at IPCMessage, and nested types are
// reached with dots. AudioApp and AudioMic have no fields: their presence in the oneof is the
// whole information, and their expected shape is the empty string.
INSTANTIATE_TEST_SUITE_P(Ipc, MessageShapes, ::testing::Values(
    Shape{"IPCMessage", "1 |buffer Buffer"},
    Shape{"IPCMessage.Buffer", "1 timestampNs uint64, 2 buffer bytes, 3 |video Video, 4 |audioApp AudioApp, "
          "5 |audioMic AudioMic"},
    Shape{"IPCMessage.Buffer.Video", "1 format uint32, 2 rotation uint32, 3 width uint32, 4 height uint32"},
    Shape{"IPCMessage.Buffer.AudioApp", ""},
    Shape{"IPCMessage.Buffer.AudioMic", ""}));

// Drops each underscore and upper-cases the character after it; other characters stay as they are.
// other_participants becomes otherParticipants, while a name already in camel case, such as
// candidateInit, passes through unchanged.
std::string lowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // std::toupper is undefined for negative values other than EOF, and plain char may be
      // signed, hence the cast to unsigned char.
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

TEST(JsonNames, EveryFieldUsesTheLowerCamelCaseOfItsProtoName) {
  // The generated pool knows a file by the path it was given when the schema was compiled, so
  // these strings must match that path exactly, including the directories.
  for (const char* file : {"Pelorix/Protos/pelorix_models.proto", "Pelorix/Protos/pelorix_rtc.proto",
                           "Pelorix/Protos/IPCMessage.proto"}) {
    const auto* fd = DescriptorPool::generated_pool()->FindFileByName(file);
    // This has to be an ASSERT, because the loop below dereferences the pointer.
    ASSERT_NE(fd, nullptr) << file;
    // Works as a stack of messages still to visit. It starts with the top-level messages of the
    // file, and each one taken off adds its nested types, so types at any depth are reached
    // without recursion. The generated entry types of map fields are among them; their fields key
    // and value contain no underscore and pass unchanged.
    std::vector<const google::protobuf::Descriptor*> pending;
    for (int i = 0; i < fd->message_type_count(); ++i) pending.push_back(fd->message_type(i));
    int checked = 0;
    while (!pending.empty()) {
      const auto* d = pending.back();
      pending.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
      for (int i = 0; i < d->field_count(); ++i) {
        EXPECT_EQ(d->field(i)->json_name(), lowerCamel(d->field(i)->name())) << d->field(i)->full_name();
        ++checked;
      }
    }
    // Without this count the test would pass silently if the walk found no fields at all.
    EXPECT_GT(checked, 0) << file;
  }
  // Two names are spelled out by hand, so a mistake in lowerCamel() cannot hide behind the
  // comparison above. One is already camel case in the schema, the other has to be converted.
  EXPECT_EQ(TrickleRequest::descriptor()->FindFieldByNumber(1)->json_name(), "candidateInit");
  EXPECT_EQ(JoinResponse::descriptor()->FindFieldByNumber(3)->json_name(), "otherParticipants");
}

struct EnumShape {
  const char* name;
  const char* values;
};
void PrintTo(const EnumShape& c, std::ostream* os) { *os << c.name; }

class EnumShapes : public ::testing::TestWithParam<EnumShape> {};

// Enum values are taken in declaration order and must be numbered 0, 1, 2 and so on without gaps,
// which makes the position in the expected string the number. In "AUDIO VIDEO DATA", DATA is
// therefore 2. An alias that repeats a number would break the sequence and fail.
TEST_P(EnumShapes, NamedValuesInNumberOrderFromZero) {
  const auto* e = DescriptorPool::generated_pool()->FindEnumTypeByName(GetParam().name);
  // A wrong enum name has to stop the test here, since e is dereferenced next.
  ASSERT_NE(e, nullptr);
  std::string values;
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->number(), i) << e->value(i)->full_name();
    if (!values.empty()) values += " ";
    values += e->value(i)->name();
  }
  EXPECT_EQ(values, GetParam().values);
  // Probes the numbers just outside the range: for TrackType with three values these are 3 and -1,
  // and neither may have a name.
  EXPECT_EQ(e->FindValueByNumber(e->value_count()), nullptr);
  EXPECT_EQ(e->FindValueByNumber(-1), nullptr);
}

// Nested enums are named through their message. ACTIVE can occur in both ParticipantInfo.State and
// StreamState because protobuf scopes value names to whatever encloses the enum: the message in
// one case, the package in the other.
INSTANTIATE_TEST_SUITE_P(All, EnumShapes, ::testing::Values(
    EnumShape{"pelorix.TrackType", "AUDIO VIDEO DATA"},
    EnumShape{"pelorix.TrackSource", "UNKNOWN CAMERA MICROPHONE SCREEN_SHARE SCREEN_SHARE_AUDIO"},
    EnumShape{"pelorix.VideoQuality", "LOW MEDIUM HIGH OFF"},
    EnumShape{"pelorix.ConnectionQuality", "POOR GOOD EXCELLENT"},
    EnumShape{"pelorix.ClientConfigSetting", "UNSET DISABLED ENABLED"},
    EnumShape{"pelorix.DisconnectReason", "UNKNOWN_REASON CLIENT_INITIATED DUPLICATE_IDENTITY SERVER_SHUTDOWN "
              "PARTICIPANT_REMOVED ROOM_DELETED STATE_MISMATCH JOIN_FAILURE"},
    EnumShape{"pelorix.ParticipantInfo.State", "JOINING JOINED ACTIVE DISCONNECTED"},
    EnumShape{"pelorix.DataPacket.Kind", "RELIABLE LOSSY"},
    EnumShape{"pelorix.ServerInfo.Edition", "EDITION_0 EDITION_1"},
    EnumShape{"pelorix.ClientInfo.SDK", "SDK_UNKNOWN SDK_KIND_1 SDK_KIND_2 SDK_KIND_3 SDK_KIND_4 SDK_KIND_5 "
              "SDK_KIND_6"},
    EnumShape{"pelorix.SignalTarget", "PUBLISHER SUBSCRIBER"},
    EnumShape{"pelorix.StreamState", "ACTIVE PAUSED"},
    EnumShape{"pelorix.CandidateProtocol", "UDP TCP TLS"}));

TEST(IpcAccessors, ReadingAnUnselectedMemberSelectsNothingWritingOneDropsTheOther) {
  IPCMessage_Buffer buffer;
  buffer.mutable_audioapp();
  // A const getter for an unselected member returns the default instance, so the width reads as 0
  // and the selection stays on audioApp.
  EXPECT_EQ(buffer.video().width(), 0u);
  EXPECT_EQ(buffer.type_case(), IPCMessage_Buffer::kAudioApp);
  // A mutable accessor does change the selection: it clears audioApp before it creates video.
  buffer.mutable_video()->set_width(640);
  EXPECT_EQ(buffer.type_case(), IPCMessage_Buffer::kVideo);
  EXPECT_FALSE(buffer.has_audioapp());
  // 1a is field 3 (video) with a length, 03 the length, 18 field 3 (width) as a varint, and 80 05
  // is 0 + 5 * 128 = 640. Nothing of audioApp is left in the output.
  EXPECT_EQ(buffer.SerializeAsString(), std::string("\x1a\x03\x18\x80\x05", 5));
}

}  // namespace
}  // namespace pelorix
