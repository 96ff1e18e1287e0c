/*
 * Checks the translation between the protobuf wire types and the SDK's own types. Incoming enums
 * with unknown numbers map to a defined fallback, and outgoing values that do not fit are clamped.
 * The last test feeds RTP encoding parameters, some built by hand and some from
 * Utils::computeEncodings, into videoLayers() and checks the quality, size and bit rate reported
 * for each layer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Pelorix/Support/Utils.h"
#include "Pelorix/Types/WireConversions.h"

namespace pelorix::sdk {
namespace {

TEST(WireConversions, DisconnectReasons) {
    using Kind = DisconnectReason::Kind;
    struct Case {
        int wire;
        Kind kind;
    };
    // 99 and -1 stand for reasons this client does not know, such as those of a newer server; they
    // must become unknown and not an invalid Kind.
    for (const Case& c :
         {Case{0, Kind::unknown}, Case{1, Kind::user}, Case{2, Kind::duplicateIdentity}, Case{3, Kind::serverShutdown},
          Case{4, Kind::participantRemoved}, Case{5, Kind::roomDeleted}, Case{6, Kind::stateMismatch},
          Case{7, Kind::joinFailure}, Case{99, Kind::unknown}, Case{-1, Kind::unknown}}) {
        EXPECT_EQ(toDisconnectReason(static_cast<pelorix::DisconnectReason>(c.wire)).kind(), c.kind) << c.wire;
    }
}

TEST(WireConversions, QualityAndStreamState) {
    EXPECT_EQ(rawValue(toConnectionQuality(pelorix::POOR)), 1);
    EXPECT_EQ(rawValue(toConnectionQuality(pelorix::GOOD)), 2);
    EXPECT_EQ(rawValue(toConnectionQuality(pelorix::EXCELLENT)), 3);
    // An unrecognised quality falls back to raw value 0, which is distinct from the three known
    // levels. For stream states the fallback is 0 too, the same as PAUSED.
    EXPECT_EQ(rawValue(toConnectionQuality(static_cast<pelorix::ConnectionQuality>(7))), 0);
    EXPECT_EQ(rawValue(toStreamState(pelorix::ACTIVE)), 1);
    EXPECT_EQ(rawValue(toStreamState(pelorix::PAUSED)), 0);
    EXPECT_EQ(rawValue(toStreamState(static_cast<pelorix::StreamState>(5))), 0);
}

TEST(WireConversions, ToWire) {
    EXPECT_EQ(toPBType(VideoQuality::low), pelorix::LOW);
    EXPECT_EQ(toPBType(VideoQuality::medium), pelorix::MEDIUM);
    EXPECT_EQ(toPBType(VideoQuality::high), pelorix::HIGH);
    EXPECT_EQ(toPBType(Reliability::reliable), DataPacket::RELIABLE);
    EXPECT_EQ(toPBType(Reliability::lossy), DataPacket::LOSSY);

    auto speaker = toPBType(SimulateScenario::speakerUpdate(5));
    // The scenario is a oneof, so the case tells which member was set; reading a member that is
    // not set would just return its default.
    EXPECT_EQ(speaker.scenario_case(), pelorix::SimulateScenario::kSpeakerUpdate);
    EXPECT_EQ(speaker.speaker_update(), 5);
    // Two to the power of 40 does not fit the 32-bit wire field and is clamped to 2147483647; a
    // plain narrowing cast would give 0.
    EXPECT_EQ(toPBType(SimulateScenario::speakerUpdate(int64_t{1} << 40)).speaker_update(),
              std::numeric_limits<int32_t>::max());
    EXPECT_EQ(toPBType(SimulateScenario::nodeFailure()).scenario_case(), pelorix::SimulateScenario::kNodeFailure);
    EXPECT_TRUE(toPBType(SimulateScenario::migration()).migration());
    EXPECT_TRUE(toPBType(SimulateScenario::serverLeave()).server_leave());
}

TEST(WireConversions, Permissions) {
    ParticipantPermission wire;
    wire.set_can_publish(true);
    wire.set_recorder(true);
    // Fields left unset on the wire read as false, so only the second and fifth permissions are
    // true.
    EXPECT_EQ(toParticipantPermissions(wire), ParticipantPermissions(false, true, false, false, true));
    // An absent permission submessage reads as protobuf's default instance, so a participant
    // without one gets no permissions.
    EXPECT_EQ(toParticipantPermissions(ParticipantInfo().permission()),
              ParticipantPermissions(false, false, false, false, false));

    auto all = toPBType(ParticipantTrackPermission("PA_1", true, {}));
    EXPECT_EQ(all.participant_sid(), "PA_1");
    EXPECT_TRUE(all.all_tracks());
    EXPECT_EQ(all.track_sids_size(), 0);
    // The conversion fills in the participant's sid and leaves the identity field empty.
    EXPECT_TRUE(all.participant_identity().empty());
    auto some = toPBType(ParticipantTrackPermission("PA_2", false, {"TR_b", "TR_a"}));
    ASSERT_EQ(some.track_sids_size(), 2);
    // The track sids keep the order given by the caller; they are not sorted.
    EXPECT_EQ(some.track_sids(0), "TR_b");
    EXPECT_EQ(some.track_sids(1), "TR_a");
}

TEST(WireConversions, VideoLayersOfEncodings) {
    platform::webrtc::RTCRtpEncodingParameters q, h, f, inactive, unscaled, zeroScale;
    q.rid = "q";
    // Dividing 640x480 by this factor gives the 240x180 expected for the first layer.
    q.scaleResolutionDownBy = 640.0 / 240.0;
    q.maxBitrateBps = 100000;
    h.rid = "h";
    h.scaleResolutionDownBy = 1.0;
    h.maxBitrateBps = 300000;
    inactive.rid = "f";
    inactive.isActive = false;
    // With no rid, scale or bit rate set, this entry still yields a layer: HIGH at the full
    // 640x480 with bit rate 0.
    unscaled.rid = std::nullopt;
    zeroScale.rid = "f";
    zeroScale.scaleResolutionDownBy = 0.0;
    zeroScale.maxBitrateBps = -5;

    auto layers = Dimensions(640, 480).videoLayers({q, h, inactive, unscaled, zeroScale});
    // Five entries give four layers because the inactive one is dropped, so from index 2 on the
    // layers no longer line up with the input positions.
    ASSERT_EQ(layers.size(), 4u);
    EXPECT_EQ(layers[0].quality(), pelorix::LOW);
    EXPECT_EQ(layers[0].width(), 240u);
    EXPECT_EQ(layers[0].height(), 180u);
    EXPECT_EQ(layers[0].bitrate(), 100000u);
    EXPECT_EQ(layers[0].ssrc(), 0u);
    EXPECT_EQ(layers[1].quality(), pelorix::MEDIUM);
    EXPECT_EQ(layers[1].width(), 640u);
    EXPECT_EQ(layers[2].quality(), pelorix::HIGH);
    EXPECT_EQ(layers[2].width(), 640u);
    EXPECT_EQ(layers[2].height(), 480u);
    EXPECT_EQ(layers[2].bitrate(), 0u);
    // A zero scale and a negative bit rate have defined results.
    EXPECT_EQ(layers[3].width(), 640u);
    EXPECT_EQ(layers[3].bitrate(), 0u);

    // The worked example: without simulcast the one entry is reported as HIGH at full size.
    auto single = Dimensions(1280, 720).videoLayers(Utils::computeEncodings(
        {1280, 720}, VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, false), false));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].quality(), pelorix::HIGH);
    EXPECT_EQ(single[0].width(), 1280u);
    EXPECT_EQ(single[0].height(), 720u);
    // No encoding was given, so the bit rate is picked for the size; it equals that of
    // presetH720_169.
    EXPECT_EQ(single[0].bitrate(), 1700000u);

    // Three layers of 1280x720 report LOW, MEDIUM, HIGH with their sizes.
    auto three = Dimensions(1280, 720).videoLayers(Utils::computeEncodings({1280, 720}, std::nullopt, false));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].width(), 320u);
    EXPECT_EQ(three[1].quality(), pelorix::MEDIUM);
    EXPECT_EQ(three[1].height(), 360u);
    EXPECT_EQ(three[2].quality(), pelorix::HIGH);
}

}  // namespace
}  // namespace pelorix::sdk
