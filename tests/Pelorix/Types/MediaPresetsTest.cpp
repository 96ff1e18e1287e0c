/*
 * Checks the value types that describe media sizes, bit rates and quality levels, together with
 * their built-in presets. Sizes are scaled and compared, encodings are ordered, and the preset
 * lists are walked pairwise to prove that they rise strictly. Hash checks go with the equality
 * checks because these types are also used as keys in unordered containers.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Pelorix/Types/AudioEncoding.h"
#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/VideoParameters.h"
#include "Pelorix/Types/VideoQuality.h"

namespace pelorix::sdk {
namespace {

TEST(Dimensions, AspectFit) {
    struct Case {
        Dimensions from;
        int32_t size;
        Dimensions expected;
    };
    // The longer side becomes the requested size and the other follows in proportion: 640x481 at
    // 100 gives 481 * 100 / 640 = 75.16, hence 75, and 3x2 at 2 gives 1.33, hence 1.
    for (const Case& c : {
             Case{{1920, 1080}, 1280, {1280, 720}},
             Case{{1080, 1920}, 1280, {720, 1280}},
             Case{{640, 481}, 100, {100, 75}},
             Case{{720, 720}, 360, {360, 360}},
             Case{{3, 2}, 2, {2, 1}},
             // Degenerate input has a defined result instead of a division by zero.
             Case{{0, 720}, 360, Dimensions::zero},
             Case{{1280, 0}, 360, Dimensions::zero},
             Case{{-5, 10}, 360, Dimensions::zero},
             Case{{1280, 720}, 0, Dimensions::zero},
         }) {
        EXPECT_EQ(c.from.aspectFit(c.size), c.expected) << c.from.description() << " -> " << c.size;
    }
}

TEST(Dimensions, AliasesAreTheSameObjects) {
    // Comparing addresses demands that an alias is a reference to the other constant; an equal
    // copy would fail.
    EXPECT_EQ(&Dimensions::qvga169, &Dimensions::h180_169);
    EXPECT_EQ(&Dimensions::fhd43, &Dimensions::h1080_43);
    EXPECT_EQ(Dimensions(platform::media::CMVideoDimensions{640, 480}), Dimensions::h480_43);
}

TEST(VideoParameters, DeprecatedPresetsHaveTheirOwnValues) {
    EXPECT_EQ(VideoParameters::presetHD169.dimensions, VideoParameters::presetH720_169.dimensions);
    // Both presets share their dimensions, so the bit rate is what keeps them unequal below.
    EXPECT_EQ(VideoParameters::presetHD169.encoding.maxBitrate, 2000000);
    EXPECT_EQ(VideoParameters::presetH720_169.encoding.maxBitrate, 1700000);
    EXPECT_NE(VideoParameters::presetHD169, VideoParameters::presetH720_169);
    EXPECT_EQ(VideoParameters::presetQVGA169.encoding.maxFps, 10);
}

TEST(VideoParameters, PresetListsAreAscending) {
    // The accessors must return references to lasting lists, since their addresses are taken here
    // and used in the loop.
    for (const auto* list :
         {&VideoParameters::presets169(), &VideoParameters::presets43(), &VideoParameters::presetsScreenShare(),
          &VideoParameters::defaultSimulcastPresets169(), &VideoParameters::defaultSimulcastPresets43()}) {
        // Without this check an empty list would pass, because the pairwise loop starts at index 1
        // and would not run.
        ASSERT_FALSE(list->empty());
        for (size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1], (*list)[i]) << i;
    }
    EXPECT_EQ(VideoParameters::presets169().size(), 9u);
    EXPECT_EQ(VideoParameters::presets43().size(), 9u);
    EXPECT_EQ(VideoParameters::presetsScreenShare().size(), 5u);
    const auto& audio = AudioEncoding::presets();
    ASSERT_EQ(audio.size(), 6u);
    EXPECT_EQ(audio.front().maxBitrate, 12000);
    EXPECT_EQ(audio.back().maxBitrate, 96000);
    for (size_t i = 1; i < audio.size(); ++i) EXPECT_LT(audio[i - 1], audio[i]);
}

TEST(VideoParameters, Ordering) {
    EXPECT_LT(VideoParameters::presetH360_43, VideoParameters::presetH360_169);
    EXPECT_LT(VideoParameters::presetScreenShareH720FPS5, VideoParameters::presetScreenShareH720FPS15);
    // Area and bit rate are equal here, so the frame rate has to decide the order.
    VideoParameters slow{{640, 360}, {300000, 20}};
    VideoParameters fast{{640, 360}, {300000, 30}};
    EXPECT_LT(slow, fast);
    EXPECT_GT(fast, slow);
    EXPECT_LE(slow, slow);
    EXPECT_GE(slow, slow);
    // Areas beyond 32 bits still order correctly.
    VideoParameters huge{{50000, 50000}, {1, 1}};
    VideoParameters large{{46341, 46341}, {1, 1}};
    EXPECT_LT(large, huge);
}

TEST(VideoEncoding, OrdersByBitrateThenFps) {
    VideoEncoding at20{300000, 20};
    VideoEncoding at30{300000, 30};
    // One more bit per second outranks 29 more frames per second, which shows that the bit rate is
    // compared first.
    VideoEncoding higher{300001, 1};
    EXPECT_LT(at20, at30);
    EXPECT_LT(at30, higher);
    EXPECT_FALSE(at30 < at30);
}

TEST(MediaPresets, EqualityAndHash) {
    EXPECT_EQ(AudioEncoding(20000), AudioEncoding::presetSpeech);
    EXPECT_EQ(std::hash<AudioEncoding>{}(AudioEncoding(20000)),
              std::hash<AudioEncoding>{}(AudioEncoding::presetSpeech));
    EXPECT_NE(VideoEncoding(300000, 20), VideoEncoding(300000, 30));
    // Both areas are 230400, so an ordered container using this < would treat the two as
    // duplicates although == tells them apart.
    VideoParameters a{{640, 360}, {300000, 20}};
    VideoParameters b{{360, 640}, {300000, 20}};
    EXPECT_NE(a, b);
    EXPECT_FALSE(a < b || b < a);  // same area: ordered alike, yet not equal
    EXPECT_EQ(std::hash<VideoParameters>{}(a), std::hash<VideoParameters>{}(VideoParameters::presetH360_169));
    // h720_169 and hd169 collapse into one entry, which needs equal hashes as well as equality.
    std::unordered_set<Dimensions> set{Dimensions::h720_169, Dimensions::hd169, Dimensions::h720_43};
    EXPECT_EQ(set.size(), 2u);
}

TEST(VideoQuality, RidsAndNames) {
    // The array index matches the raw value of the quality: index 2 holds "f" and raw value 2 is
    // high. Reordering either side would assign the wrong rid to a layer.
    EXPECT_EQ(videoQualityRids[0], "q");
    EXPECT_EQ(videoQualityRids[1], "h");
    EXPECT_EQ(videoQualityRids[2], "f");
    EXPECT_EQ(toString(VideoQuality::medium), "medium");
    EXPECT_EQ(fromRawValue<VideoQuality>(2), VideoQuality::high);
    EXPECT_FALSE(fromRawValue<VideoQuality>(3));
}

}  // namespace
}  // namespace pelorix::sdk
