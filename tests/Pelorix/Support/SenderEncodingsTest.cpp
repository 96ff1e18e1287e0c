/*
 * Checks how a track's size and publish options turn into the list of encodings for a sender, and
 * how that list turns into the layers announced to the server. The computed list runs from the
 * smallest layer to the full size, and ids are given by position: "q", then "h", then "f". The
 * expected bitrates, frame rates and scales are written out as numbers, so a change to a preset
 * must be repeated in these tables. Later tests go into the single steps: choice of presets,
 * preferred layers, the derived screen share layer and the conversion to integers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Support/Utils.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/VideoParameters.h"

namespace pelorix::sdk {
namespace {

using platform::webrtc::RTCRtpEncodingParameters;

// One expected encoding. `scale` is the divisor applied to the track's size, so 1 is full size and
// 4 a quarter of each side; an empty `rid` stands for an encoding without id.
struct Layer {
    std::optional<std::string> rid;
    double scale;
    int bitrate;
    int fps;
};

void expectLayers(const std::vector<RTCRtpEncodingParameters>& actual, const std::vector<Layer>& expected,
                  const std::string& context) {
    // A failed ASSERT leaves only this helper, not the calling test, and keeps the loop from
    // indexing past the shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << context;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].rid, expected[i].rid) << context << " #" << i;
        EXPECT_TRUE(actual[i].isActive) << context << " #" << i;
        // Must come before the dereference below, which is undefined on an empty optional.
        ASSERT_TRUE(actual[i].scaleResolutionDownBy) << context << " #" << i;
        EXPECT_DOUBLE_EQ(*actual[i].scaleResolutionDownBy, expected[i].scale) << context << " #" << i;
        // An encoding with no bitrate at all compares unequal to a number and fails here too.
        EXPECT_EQ(actual[i].maxBitrateBps, expected[i].bitrate) << context << " #" << i;
        EXPECT_EQ(actual[i].maxFramerate, expected[i].fps) << context << " #" << i;
    }
}

TEST(SenderEncodings, DefaultLayersForTypicalTracks) {
    struct Case {
        Dimensions dimensions;
        bool screenShare;
        std::vector<Layer> layers;
    };
    for (const Case& c : {
             // The scale is the longer side of the track over that of the layer: 1280 / 320 = 4
             // for "q" and 1280 / 640 = 2 for "h". The number of layers follows the longer side as
             // well: 479 gives one, 480 and 959 give two, 960 gives three. The last entry is
             // always the full size with scale 1, and a lone layer still has the id "q".
             Case{{1280, 720}, false, {{"q", 4.0, 120000, 15}, {"h", 2.0, 300000, 20}, {"f", 1.0, 1700000, 30}}},
             Case{{640, 480}, false, {{"q", 640.0 / 240.0, 100000, 15}, {"h", 1.0, 300000, 20}}},
             Case{{320, 240}, false, {{"q", 1.0, 150000, 15}}},
             Case{{1920, 1080}, true, {{"q", 2.0, 150000, 3}, {"h", 1.0, 1500000, 15}}},
             // Portrait uses the 16:9 presets; the preset width is compared with the longer side.
             Case{{720, 1280}, false, {{"q", 4.0, 120000, 15}, {"h", 2.0, 300000, 20}, {"f", 1.0, 1700000, 30}}},
             // Thresholds of the longer side.
             Case{{959, 540}, false, {{"q", 959.0 / 320.0, 120000, 15}, {"h", 1.0, 600000, 25}}},
             Case{{960, 540}, false, {{"q", 3.0, 120000, 15}, {"h", 1.5, 300000, 20}, {"f", 1.0, 600000, 25}}},
             Case{{479, 360}, false, {{"q", 1.0, 225000, 20}}},
             Case{{480, 360}, false, {{"q", 2.0, 100000, 15}, {"h", 1.0, 225000, 20}}},
             // Larger than every preset: the last preset's encoding.
             Case{{4096, 2160}, false, {{"q", 12.8, 120000, 15}, {"h", 6.4, 300000, 20}, {"f", 1.0, 8000000, 30}}},
         }) {
        // No options means the defaults, under which simulcast is on.
        expectLayers(Utils::computeEncodings(c.dimensions, std::nullopt, c.screenShare), c.layers,
                     c.dimensions.description());
    }
}

// Runs both steps in a row, so a change of ids in the first shows up as a wrong quality in the
// second.
TEST(SenderEncodings, WireQualitiesFollowTheLayerIds) {
    // The layers announced to the server for each publish: "q" is LOW, "h" MEDIUM, and "f" or an
    // entry without id HIGH, each at the size its scale gives.
    struct WireLayer {
        // Sizes are the track's divided by the scale: 1280x720 at 4 is 320x180, and 640x480 at 640
        // / 240 is 240x180.
        pelorix::VideoQuality quality;
        uint32_t width;
        uint32_t height;
    };
    struct Case {
        std::string name;
        Dimensions dimensions;
        std::optional<VideoPublishOptions> options;
        bool screenShare;
        std::vector<std::optional<std::string>> rids;
        std::vector<WireLayer> wire;
    };
    // The last argument turns simulcast off, which leaves a single encoding without id.
    const VideoPublishOptions noSimulcast(std::nullopt, std::nullopt, std::nullopt, false);
    const Case cases[] = {
        {"no simulcast", {1280, 720}, noSimulcast, false, {std::nullopt}, {{pelorix::HIGH, 1280, 720}}},
        {"three layers",
         {1280, 720},
         std::nullopt,
         false,
         {"q", "h", "f"},
         {{pelorix::LOW, 320, 180}, {pelorix::MEDIUM, 640, 360}, {pelorix::HIGH, 1280, 720}}},
        {"two layers", {640, 480}, std::nullopt, false, {"q", "h"}, {{pelorix::LOW, 240, 180}, {pelorix::MEDIUM, 640, 480}}},
        {"one simulcast layer", {320, 240}, std::nullopt, false, {"q"}, {{pelorix::LOW, 320, 240}}},
        {"screen share",
         {1920, 1080},
         std::nullopt,
         true,
         {"q", "h"},
         {{pelorix::LOW, 960, 540}, {pelorix::MEDIUM, 1920, 1080}}},
    };
    // Quality depends on the id and not on the size: the full-size layer of a two-layer track is
    // "h" and therefore only MEDIUM, and a lone "q" is LOW even at full size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encodings = Utils::computeEncodings(c.dimensions, c.options, c.screenShare);
        ASSERT_EQ(encodings.size(), c.rids.size());
        for (size_t i = 0; i < c.rids.size(); ++i) EXPECT_EQ(encodings[i].rid, c.rids[i]) << "#" << i;
        auto wire = c.dimensions.videoLayers(encodings);
        ASSERT_EQ(wire.size(), c.wire.size());
        for (size_t i = 0; i < c.wire.size(); ++i) {
            EXPECT_EQ(wire[i].quality(), c.wire[i].quality) << "#" << i;
            EXPECT_EQ(wire[i].width(), c.wire[i].width) << "#" << i;
            EXPECT_EQ(wire[i].height(), c.wire[i].height) << "#" << i;
            // The bitrate is passed on unchanged, and an encoding without one is expected to be
            // announced as 0.
            EXPECT_EQ(wire[i].bitrate(), static_cast<uint32_t>(encodings[i].maxBitrateBps.value_or(0))) << "#" << i;
        }
    }
}

TEST(SenderEncodings, AspectRatioChoice) {
    // Addresses are compared, so the function has to return a reference to the shared list; an
    // equal copy would fail.
    EXPECT_EQ(&Dimensions(720, 720).computeSuggestedPresets(false), &VideoParameters::presets43());
    // 1400 / 900 is 14/9, exactly midway between 4:3 (12/9) and 16:9 (16/9), and this case pins
    // the midpoint to the 16:9 list.
    EXPECT_EQ(&Dimensions(1400, 900).computeSuggestedPresets(false), &VideoParameters::presets169());
    EXPECT_EQ(&Dimensions(1280, 720).computeSuggestedPresets(false), &VideoParameters::presets169());
    // The same size as above gives another list: for a screen share the aspect ratio does not
    // matter.
    EXPECT_EQ(&Dimensions(1280, 720).computeSuggestedPresets(true), &VideoParameters::presetsScreenShare());
    // Degenerate sizes are defined: 4:3 presets, and an empty list has a fallback encoding.
    EXPECT_EQ(&Dimensions(0, 0).computeSuggestedPresets(false), &VideoParameters::presets43());
    // The fallback is the 720p encoding whatever the track's size, here 640x360.
    EXPECT_EQ(Dimensions(640, 360).computeSuggestedPreset({}), VideoParameters::presetH720_169.encoding);
}

TEST(SenderEncodings, PreferredLayers) {
    // The four differ in size, bitrate and frame rate, so each can be recognised in the results
    // below.
    VideoParameters a{{320, 180}, {100000, 15}};
    VideoParameters b{{640, 360}, {250000, 20}};
    VideoParameters c{{160, 90}, {50000, 10}};
    VideoParameters d{{960, 540}, {500000, 25}};

    // One preferred layer on 1080p: that layer as "q", the full size as "h".
    auto one = Utils::computeEncodings({1920, 1080},
                                       VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, {b}), false);
    // The preferred layer is 640 wide, so its scale is 1920 / 640 = 3. It takes the place of the
    // default lower layers, and the full size moves up to "h".
    expectLayers(one, {{"q", 3.0, 250000, 20}, {"h", 1.0, 3000000, 30}}, "one preferred");

    // Four layers in any order: only the two smallest are used.
    auto four = Utils::computeEncodings(
        {1920, 1080}, VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, {d, b, a, c}), false);
    // Sorted by size, the 160 and 320 wide layers come first, with scales 1920 / 160 = 12 and 1920
    // / 320 = 6. The full size takes the third and last id, so the 640 and 960 wide layers are
    // left out.
    expectLayers(four, {{"q", 12.0, 50000, 10}, {"h", 6.0, 100000, 15}, {"f", 1.0, 3000000, 30}}, "four preferred");

    // Equal layers keep their order (stable sort): the first of two equal ones is the lowest.
    VideoParameters e1{{320, 180}, {100000, 15}};
    // The first layer turned on its side: same area and same longer side.
    VideoParameters e2{{180, 320}, {100000, 15}};
    auto equal = Utils::computeEncodings(
        {1920, 1080}, VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, {e1, e2}), false);
    // Two preferred layers and the full size make three; equal layers are not merged into one.
    ASSERT_EQ(equal.size(), 3u);
    // The longer side is 320 for both, whichever way they are turned, so each scale is 1920 / 320
    // = 6.
    EXPECT_DOUBLE_EQ(*equal[0].scaleResolutionDownBy, 6.0);
    EXPECT_DOUBLE_EQ(*equal[1].scaleResolutionDownBy, 6.0);

    // Screen share uses its own encoding and layer list.
    auto screen = Utils::computeEncodings(
        {1920, 1080}, VideoPublishOptions(std::nullopt, VideoEncoding(1, 1), VideoEncoding(3000000, 30)), true);
    // The encoding of 1 and 1 in the options would stand out if it were picked instead of the
    // screen share one. The lower layer is derived at half size and gets the 150000 floor.
    expectLayers(screen, {{"q", 2.0, 150000, 3}, {"h", 1.0, 3000000, 30}}, "screen share encoding");
}

TEST(SenderEncodings, ScreenShareLayerGuards) {
    struct Case {
        VideoEncoding encoding;
        int64_t bitrate;
    };
    // The expected values fit a quarter of the bitrate for the halved sides, reduced again by fps
    // / 3. For 12000000 at 15 fps that is 12000000 / (4 * 5) = 600000. For 1500000 at 15 and for
    // 3000000 at 30 it is 75000, which the floor raises to 150000.
    for (const Case& c : {Case{{1500000, 15}, 150000}, Case{{3000000, 30}, 150000}, Case{{12000000, 15}, 600000},
                          // A frame rate of 0 or less would divide by zero: the floor.
                          Case{{3000000, 0}, 150000}, Case{{3000000, -5}, 150000}}) {
        auto layers = VideoParameters({1920, 1080}, c.encoding).defaultScreenShareSimulcastLayers();
        // There is one derived layer; the full size is not part of this list.
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0].dimensions, Dimensions(960, 540));
        EXPECT_EQ(layers[0].encoding.maxBitrate, c.bitrate) << c.encoding.description();
        EXPECT_EQ(layers[0].encoding.maxFps, 3);
    }
}

TEST(SenderEncodings, EncodingsFromLayersGuardConversions) {
    Dimensions track{1280, 720};
    // The empty entry is skipped and uses up no id, so the 0x0 layer becomes "q". Four layers
    // remain for three ids, and the last one, 1080p, is dropped.
    auto result = track.encodings({std::nullopt, VideoParameters{{0, 0}, {int64_t{1} << 40, -(int64_t{1} << 40)}},
                                   VideoParameters::presetH360_169, VideoParameters::presetH720_169,
                                   VideoParameters::presetH1080_169});
    // A 0x0 layer would mean dividing by zero, so its scale is 1. Its bitrate of 2^40 and frame
    // rate of -2^40 do not fit an int and end at the nearest limit instead of wrapping. The others
    // are plain: 1280 / 640 = 2 and 1280 / 1280 = 1.
    expectLayers(result,
                 {{"q", 1.0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()},
                  {"h", 2.0, 300000, 20},
                  {"f", 1.0, 1700000, 30}},
                 "guarded");
}

}  // namespace
}  // namespace pelorix::sdk
