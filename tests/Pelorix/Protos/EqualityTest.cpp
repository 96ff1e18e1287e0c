// Equality and hashing: field by field, floats numerically, presence, oneofs, unknown bytes; the
// hash agrees with equality.

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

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

// Holds factories instead of finished messages, so each test builds its own pair and no message is
// shared between rows.
struct PairCase {
  const char* name;
  MessageFactory a;
  MessageFactory b;
};
// Labels a row by its name in test output, found through argument-dependent lookup.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// Rows whose two messages must be equal. A separate type from UnequalPairs is needed because each
// fixture is bound to its own assertions, so placing a row under the wrong one reverses its
// meaning.
class EqualPairs : public ::testing::TestWithParam<PairCase> {};
class UnequalPairs : public ::testing::TestWithParam<PairCase> {};

// Equality is asked in both directions to catch a comparison that looks at the fields of just one
// side. Equal messages must also hash alike, or unordered containers would store duplicates.
TEST_P(EqualPairs, AreEqualAndHashAlike) {
  auto a = GetParam().a();
  auto b = GetParam().b();
  EXPECT_TRUE(messagesEqual(*a, *b));
  EXPECT_TRUE(messagesEqual(*b, *a));
  EXPECT_EQ(messageHash(*a), messageHash(*b));
}

// The hashes are not compared here, since two unequal messages may legitimately collide.
TEST_P(UnequalPairs, AreUnequalBothWays) {
  auto a = GetParam().a();
  auto b = GetParam().b();
  EXPECT_FALSE(messagesEqual(*a, *b));
  EXPECT_FALSE(messagesEqual(*b, *a));
}

// Makes a factory that reads its message from hex text, for contents such as unknown fields that
// are easiest to give as bytes. The lambda captures just the pointer, so the text must outlive it,
// as string literals do. Decoding runs when the factory is called, so a failure is reported within
// the test using it. ASSERT_TRUE would not compile here because the lambda returns a value.
template <class M>
MessageFactory decoded(const char* bytes) {
  return [bytes] {
    auto m = std::make_unique<M>();
    EXPECT_TRUE(decodeBinaryInto(*m, hex(bytes)));
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// These pairs reach the same content by different routes. A hash taken over raw float bits would
// split -0.0 from 0, and one that depends on map iteration order could split the two histograms.
INSTANTIATE_TEST_SUITE_P(Cases, EqualPairs, ::testing::Values(
    PairCase{"Defaults", make<SignalResponse>(), make<SignalResponse>()},
    PairCase{"NegativeZeroEqualsZero",
             make<SpeakerInfo>([](auto& m) { m.set_level(-0.0f); }), make<SpeakerInfo>()},
    PairCase{"NegativeZeroDoubleEqualsZero",
             make<RTPStats>([](auto& m) { m.set_jitter_max(-0.0); }), make<RTPStats>()},
    PairCase{"MapsAsSets",
             make<RTPStats>([](auto& m) {
               // Same 50 entries as the other side, inserted in ascending instead of descending
               // order.
               for (int k = 0; k < 50; ++k) (*m.mutable_gap_histogram())[k] = k * 3;
             }),
             make<RTPStats>([](auto& m) {
               for (int k = 49; k >= 0; --k) (*m.mutable_gap_histogram())[k] = k * 3;
             })},
    PairCase{"DecodedEqualsBuilt", decoded<JoinResponse>("0a 02 0a 00 1a 03 0a 01 61 50 0f"),
             make<JoinResponse>([](auto& m) {
               // Creates the room and leaves its sid empty. The bytes 0a 02 0a 00 carry an
               // explicit empty sid, which must count as equal because the field has no presence.
               m.mutable_room()->mutable_sid();
               m.add_other_participants()->set_sid("a");
               m.set_ping_timeout(15);
             })},
    PairCase{"SameUnknownBytes", decoded<SpeakerInfo>("98 06 01"), decoded<SpeakerInfo>("98 06 01")},
    PairCase{"SameUnrecognizedEnum",
             make<VideoLayer>([](auto& m) { m.set_quality(static_cast<VideoQuality>(9)); }),
             decoded<VideoLayer>("08 09")},
    PairCase{"SameOneofMemberSamePayload",
             make<SignalResponse>([](auto& m) { m.mutable_mute()->set_sid("a"); }),
             make<SignalResponse>([](auto& m) { m.mutable_mute()->set_sid("a"); })}));

// Many of these pairs differ in something a comparison of values alone would miss: an empty
// sub-message against none, pong 0 against no member, or two empty members of different kinds. The
// last pair would both encode to zero bytes, so the message type itself has to take part in the
// comparison.
INSTANTIATE_TEST_SUITE_P(Cases, UnequalPairs, ::testing::Values(
    PairCase{"DifferentScalar", make<SpeakerInfo>([](auto& m) { m.set_sid("a"); }),
             make<SpeakerInfo>([](auto& m) { m.set_sid("b"); })},
    PairCase{"AbsentVersusEmptySubMessage", make<ParticipantInfo>(),
             make<ParticipantInfo>([](auto& m) { m.mutable_permission(); })},
    PairCase{"EmptyTimestampVersusAbsent", make<RTPStats>([](auto& m) { m.mutable_start_time(); }),
             make<RTPStats>()},
    PairCase{"MemberZeroVersusNoMember", make<SignalResponse>([](auto& m) { m.set_pong(0); }),
             make<SignalResponse>()},
    PairCase{"EmptyRefreshTokenVersusNoMember",
             make<SignalResponse>([](auto& m) { m.set_refresh_token(""); }), make<SignalResponse>()},
    PairCase{"DifferentEmptyMembers", make<SignalResponse>([](auto& m) { m.mutable_offer(); }),
             make<SignalResponse>([](auto& m) { m.mutable_answer(); })},
    PairCase{"AudioAppVersusAudioMic",
             make<IPCMessage_Buffer>([](auto& m) { m.mutable_audioapp(); }),
             make<IPCMessage_Buffer>([](auto& m) { m.mutable_audiomic(); })},
    PairCase{"OnlyUnknownFieldsDiffer", decoded<SpeakerInfo>("0a 01 62 98 06 01"),
             make<SpeakerInfo>([](auto& m) { m.set_sid("b"); })},
    PairCase{"UnknownValuesDiffer", decoded<SpeakerInfo>("98 06 01"), decoded<SpeakerInfo>("98 06 02")},
    PairCase{"UnknownInNestedMessage", decoded<JoinResponse>("0a 03 98 06 01"),
             make<JoinResponse>([](auto& m) { m.mutable_room(); })},
    PairCase{"UnrecognizedVersusNamed",
             make<VideoLayer>([](auto& m) { m.set_quality(static_cast<VideoQuality>(9)); }),
             make<VideoLayer>([](auto& m) { m.set_quality(OFF); })},
    PairCase{"ListOrderMatters",
             make<ParticipantTracks>([](auto& m) { m.add_track_sids("x"); m.add_track_sids("y"); }),
             make<ParticipantTracks>([](auto& m) { m.add_track_sids("y"); m.add_track_sids("x"); })},
    PairCase{"ListLengthMatters", make<ParticipantTracks>([](auto& m) { m.add_track_sids("x"); }),
             make<ParticipantTracks>([](auto& m) { m.add_track_sids("x"); m.add_track_sids("x"); })},
    PairCase{"MapValueDiffers", make<RTPStats>([](auto& m) { (*m.mutable_gap_histogram())[1] = 1; }),
             make<RTPStats>([](auto& m) { (*m.mutable_gap_histogram())[1] = 2; })},
    PairCase{"MapKeyDiffers", make<RTPStats>([](auto& m) { (*m.mutable_gap_histogram())[1] = 1; }),
             make<RTPStats>([](auto& m) { (*m.mutable_gap_histogram())[2] = 1; })},
    PairCase{"TrickleTargetSevenVersusSubscriber",
             make<TrickleRequest>([](auto& m) { m.set_target(static_cast<SignalTarget>(7)); }),
             make<TrickleRequest>([](auto& m) { m.set_target(SUBSCRIBER); })},
    PairCase{"DifferentTypes", make<SignalRequest>(), make<SignalResponse>()}));

// NaN differs from zero, so the field is written: one tag byte and four float bytes make the five
// expected.
TEST(FloatEquality, NaNIsWrittenReadBackAndEqualToNothing) {
  SpeakerInfo speaker;
  speaker.set_level(std::numeric_limits<float>::quiet_NaN());
  const std::string bytes = speaker.SerializeAsString();
  EXPECT_EQ(bytes.size(), 5u);
  auto decoded = decodeBinary<SpeakerInfo>(bytes);
  ASSERT_TRUE(decoded.has_value());
  // isnan is required, since comparing a NaN with == is false even against itself.
  EXPECT_TRUE(std::isnan(decoded->level()));

  const SpeakerInfo copy = speaker;
  EXPECT_FALSE(copy == speaker);
  // Compares the object with itself, so a shortcut that returns true for identical addresses would
  // fail here.
  EXPECT_FALSE(speaker == speaker);
}

// Covers operator==, operator!= and the std::hash support that unordered_set needs. Since b is a
// copy of a, its insertion finds an equal element and adds nothing, leaving two elements after
// three inserts.
TEST(Operators, EqualityOperatorAndStdHashServeUnorderedSets) {
  std::unordered_set<SignalResponse> seen;
  SignalResponse a;
  a.mutable_update()->add_participants()->set_sid("a");
  SignalResponse b = a;
  SignalResponse c;
  c.set_pong(1);
  seen.insert(a);
  seen.insert(b);
  seen.insert(c);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);

  IPCMessage ipc1, ipc2;
  ipc1.mutable_buffer()->mutable_audioapp();
  ipc2.mutable_buffer()->mutable_audiomic();
  EXPECT_FALSE(ipc1 == ipc2);
  // Selecting audioapp clears the audiomic set earlier, so both messages now hold the same member.
  ipc2.mutable_buffer()->mutable_audioapp();
  EXPECT_TRUE(ipc1 == ipc2);
}

}  // namespace
}  // namespace pelorix
