/*
 * Checks the capture, publish and room option classes: their defaults, equality, hashing and
 * copying. Plain settings compare by value, whereas a camera format compares by the identity of
 * its handle. RoomOptions nests the other defaults, so its equality and hash depend on theirs. The
 * later tests change one setting at a time to show that it takes part in the comparison, and then
 * cover copyWith and the conversion from screen share to buffer capture options.
 */
#include <gtest/gtest.h>

#include "Pelorix/Types/Options/BufferCaptureOptions.h"
#include "Pelorix/Types/Options/DataPublishOptions.h"
#include "Pelorix/Types/Options/RoomOptions.h"

namespace pelorix::sdk {
namespace {

using Position = CameraCaptureOptions::Position;
using Format = CameraCaptureOptions::Format;

// Capture formats are platform objects that the options only hold and compare by identity; a
// distinct handle per call stands in for one (never dereferenced).
std::shared_ptr<Format> makeFormat() {
    // The int allocation gives the handle a unique address for as long as it is held. The aliasing
    // constructor below shares ownership of that int, so releasing the last handle destroys an int
    // and never runs a Format destructor.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<Format>(owner, reinterpret_cast<Format*>(owner.get()));
}

// Deduces the type, so a call hashes with the std::hash specialisation of exactly the class it is
// given.
template <typename T>
size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}

TEST(RoomOptions, Defaults) {
    RoomOptions options;
    EXPECT_EQ(options.defaultCameraCaptureOptions().position(), Position::front);
    EXPECT_EQ(options.defaultCameraCaptureOptions().dimensions(), Dimensions(1280, 720));
    EXPECT_EQ(options.defaultCameraCaptureOptions().fps(), 30);
    // No preferred format is stored by default, so two default camera options can be equal despite
    // the identity comparison.
    EXPECT_FALSE(options.defaultCameraCaptureOptions().preferredFormat());
    EXPECT_EQ(options.defaultScreenShareCaptureOptions().dimensions(), Dimensions(1920, 1080));
    EXPECT_EQ(options.defaultScreenShareCaptureOptions().fps(), 15);
    EXPECT_TRUE(options.defaultScreenShareCaptureOptions().showCursor());
    EXPECT_FALSE(options.defaultScreenShareCaptureOptions().useBroadcastExtension());
    const auto& audio = options.defaultAudioCaptureOptions();
    EXPECT_TRUE(audio.echoCancellation() && audio.noiseSuppression() && audio.autoGainControl() &&
                audio.typingNoiseDetection() && audio.highpassFilter());
    EXPECT_FALSE(audio.experimentalNoiseSuppression() || audio.experimentalAutoGainControl());
    const auto& video = options.defaultVideoPublishOptions();
    // These are optionals tested for presence: by default neither a name nor an encoding has been
    // chosen, which is different from an empty or zero value.
    EXPECT_FALSE(video.name() || video.encoding() || video.screenShareEncoding());
    EXPECT_TRUE(video.simulcast());
    EXPECT_TRUE(video.simulcastLayers().empty() && video.screenShareSimulcastLayers().empty());
    EXPECT_FALSE(options.defaultAudioPublishOptions().name() || options.defaultAudioPublishOptions().encoding());
    EXPECT_TRUE(options.defaultAudioPublishOptions().dtx());
    EXPECT_FALSE(options.adaptiveStream());
    EXPECT_FALSE(options.dynacast());
    EXPECT_TRUE(options.stopLocalTrackOnUnpublish());
    EXPECT_TRUE(options.suspendLocalVideoTracksInBackground());
    EXPECT_FALSE(options.reportStats());
}

TEST(OptionEquality, EqualValuesAreEqualAndHashAlike) {
    // The two sides are built separately, so equality has to come from the stored values and not
    // from a shared object. Hashes are checked alongside because equal keys with different hashes
    // would break unordered containers.
    EXPECT_EQ(CameraCaptureOptions(), CameraCaptureOptions());
    EXPECT_EQ(hashOf(CameraCaptureOptions()), hashOf(CameraCaptureOptions()));
    EXPECT_EQ(RoomOptions(), RoomOptions());
    EXPECT_EQ(hashOf(RoomOptions()), hashOf(RoomOptions()));
    EXPECT_EQ(AudioCaptureOptions(true, false, true, false, true), AudioCaptureOptions(true, false, true, false, true));
    EXPECT_EQ(hashOf(AudioCaptureOptions(true, false, true, false, true)),
              hashOf(AudioCaptureOptions(true, false, true, false, true)));
    EXPECT_EQ(VideoPublishOptions("cam", VideoEncoding(1, 2)), VideoPublishOptions("cam", VideoEncoding(1, 2)));
    EXPECT_EQ(hashOf(VideoPublishOptions("cam", VideoEncoding(1, 2))),
              hashOf(VideoPublishOptions("cam", VideoEncoding(1, 2))));
    EXPECT_EQ(DataPublishOptions("d"), DataPublishOptions("d"));
}

TEST(OptionEquality, AnyFieldDifferenceMakesThemUnequal) {
    // The default rate is 30, so asking for 15 changes just that field; nullopt and null leave the
    // others as they were.
    EXPECT_NE(CameraCaptureOptions(), CameraCaptureOptions().copyWith(std::nullopt, nullptr, std::nullopt, 15));
    EXPECT_NE(CameraCaptureOptions(), CameraCaptureOptions().copyWith(Position::back));
    EXPECT_NE(AudioCaptureOptions(), AudioCaptureOptions(true, true, true, true, false));
    // An absent encoding never equals a present one.
    EXPECT_NE(VideoPublishOptions(), VideoPublishOptions(std::nullopt, VideoParameters::presetH720_169.encoding));
    EXPECT_NE(AudioPublishOptions(), AudioPublishOptions(std::nullopt, AudioEncoding::presetSpeech));
    EXPECT_NE(AudioPublishOptions(), AudioPublishOptions(std::nullopt, std::nullopt, false));
    EXPECT_NE(DataPublishOptions(), DataPublishOptions("d"));
    // The five empty braces build default nested options, leaving the sixth argument as the only
    // difference.
    EXPECT_NE(RoomOptions(), RoomOptions({}, {}, {}, {}, {}, true));
    // Size and rate repeat the defaults of 1920x1080 at 15, so the flag in third place makes the
    // difference.
    EXPECT_NE(ScreenShareCaptureOptions(), ScreenShareCaptureOptions(Dimensions::h1080_169, 15, false));
}

TEST(OptionEquality, LayerOrderMatters) {
    // The two lists hold the same presets in opposite order; a comparison that treated them as
    // sets would wrongly call them equal.
    std::vector<VideoParameters> ascending{VideoParameters::presetH180_169, VideoParameters::presetH360_169};
    std::vector<VideoParameters> descending{VideoParameters::presetH360_169, VideoParameters::presetH180_169};
    EXPECT_NE(VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, ascending),
              VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, descending));
    // The same list passed as the fifth or the sixth argument fills different fields, so the two
    // lists must be compared separately and not as one joined sequence.
    EXPECT_NE(VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, ascending),
              VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, true, {}, ascending));
}

TEST(CameraCaptureOptions, FormatsCompareByIdentity) {
    auto format = makeFormat();
    CameraCaptureOptions a(Position::front, format, Dimensions::h720_169, 30);
    CameraCaptureOptions b(Position::front, format, Dimensions::h720_169, 30);
    // The second makeFormat() call returns another address while the first handle is still alive,
    // so c differs from a in the format alone.
    CameraCaptureOptions c(Position::front, makeFormat(), Dimensions::h720_169, 30);
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashOf(a), hashOf(b));
    EXPECT_NE(a, c);
    EXPECT_NE(a, CameraCaptureOptions());
}

TEST(CameraCaptureOptions, CopyWithKeepsWhatIsNotGiven) {
    auto format = makeFormat();
    CameraCaptureOptions original(Position::back, format, Dimensions::h540_169, 30);
    // Passing null keeps the stored format, so copyWith can replace a format but cannot remove it.
    auto copy = original.copyWith(std::nullopt, nullptr, std::nullopt, 15);
    EXPECT_EQ(copy.position(), Position::back);
    EXPECT_EQ(copy.preferredFormat(), format);
    EXPECT_EQ(copy.dimensions(), Dimensions::h540_169);
    EXPECT_EQ(copy.fps(), 15);
    auto other = makeFormat();
    // A non-null handle does replace the stored one, and the copy holds that same handle.
    EXPECT_EQ(original.copyWith(std::nullopt, other).preferredFormat(), other);
}

TEST(BufferCaptureOptions, FromScreenShareOptions) {
    // The temporary RoomOptions is gone after this statement, so the new object needs its own
    // copies of the size and rate for the checks below.
    BufferCaptureOptions options(RoomOptions().defaultScreenShareCaptureOptions());
    EXPECT_EQ(options.dimensions(), Dimensions(1920, 1080));
    EXPECT_EQ(options.fps(), 15);
    EXPECT_EQ(options, BufferCaptureOptions(Dimensions::h1080_169, 15));
    // Only the rate differs, so the size alone is not enough for equality.
    EXPECT_NE(options, BufferCaptureOptions(Dimensions::h1080_169, 30));
}

}  // namespace
}  // namespace pelorix::sdk
