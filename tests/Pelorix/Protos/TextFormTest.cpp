// Text forms for log lines: one-line descriptions, the general form, unknown enum numbers and
// redaction of secrets.

#include <string>

#include <gtest/gtest.h>

#include "Pelorix/Protos/MessageText.h"
#include "ProtoTestHelpers.h"

namespace pelorix {
namespace {

using test::make;
using test::MessageFactory;

// Compares log text with exact strings and checks that secrets stay out of it. Each table row
// holds a factory that returns a message through its base class, so one table can mix message
// types, and textForm() picks the form by the actual type. Some types get a single line in
// parentheses, while others get their full name followed by one entry per field. The redaction
// tests search the text instead of comparing it whole, and the last table covers the enum
// descriptions.
struct TextCase {
  const char* name;
  MessageFactory message;
  std::string text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextForms : public ::testing::TestWithParam<TextCase> {};

// The factory returns a temporary unique_ptr, which lives until the end of the full expression and
// so outlasts the textForm() call.
TEST_P(TextForms, PrintExactly) { EXPECT_EQ(textForm(*GetParam().message()), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(OneLine, TextForms, ::testing::Values(
    TextCase{"VideoLayer",
             make<VideoLayer>([](auto& m) {
               m.set_quality(HIGH);
               m.set_width(1280);
               m.set_height(720);
               m.set_bitrate(1700000);
               // Set on purpose although the expected text has no ssrc: the one-line form shows a
               // chosen subset of the fields. disable_dtx in the next case works the same way.
               m.set_ssrc(99);
             }),
             "VideoLayer(quality: high, dimensions: 1280x720, bitrate: 1700000)"},
    TextCase{"AddTrackRequest",
             make<AddTrackRequest>([](auto& m) {
               m.set_cid("c1");
               m.set_name("camera");
               m.set_type(VIDEO);
               m.set_source(SCREEN_SHARE);
               m.set_width(640);
               m.set_height(480);
               m.set_disable_dtx(true);
             }),
             "AddTrackRequest(cid: c1, name: camera, type: video, source: screenShare, width: 640, "
             "height: 480, muted: false)"},
    TextCase{"TrackInfoUnrecognizedSource",
             make<TrackInfo>([](auto& m) {
               m.set_sid("TR_1");
               // The name contains the form's own separators and comes out unquoted and unescaped,
               // so the one-line form cannot be reliably split back into fields.
               m.set_name("mic, left)");
               m.set_type(AUDIO);
               // TrackSource ends at 4. A proto3 enum field keeps numbers it has no name for, and
               // the text must show the number rather than hide it.
               m.set_source(static_cast<TrackSource>(9));
               m.set_muted(true);
             }),
             "TrackInfo(sid: TR_1, name: mic, left), type: audio, source: UNRECOGNIZED(9), width: 0, "
             "height: 0, muted: true)"},
    TextCase{"SubscribedQualityUnrecognized",
             make<SubscribedQuality>([](auto& m) {
               m.set_quality(static_cast<VideoQuality>(-2));
               m.set_enabled(true);
             }),
             "SubscribedQuality(quality: UNRECOGNIZED(-2), enabled: true)"}));

// This form omits fields at their default and quotes strings, whereas the one-line form prints
// defaults such as "width: 0". NestedOneLineForm shows both together: the track inside the general
// form uses its own one-line form, defaults included, indented by two spaces.
INSTANTIATE_TEST_SUITE_P(General, TextForms, ::testing::Values(
    TextCase{"DefaultsLeftOut", make<SpeakerInfo>([](auto& m) { m.set_sid("b"); }),
             "pelorix.SpeakerInfo:\nsid: \"b\"\n"},
    TextCase{"EnumNamesAndUnrecognizedNumbers",
             make<TrickleRequest>([](auto& m) {
               m.set_candidateinit("{}");
               m.set_target(static_cast<SignalTarget>(7));
             }),
             "pelorix.TrickleRequest:\ncandidateInit: \"{}\"\ntarget: UNRECOGNIZED(7)\n"},
    TextCase{"NamedEnum", make<LeaveRequest>([](auto& m) { m.set_reason(CLIENT_INITIATED); }),
             "pelorix.LeaveRequest:\nreason: CLIENT_INITIATED\n"},
    TextCase{"NestedOneLineForm",
             make<TrackPublishedResponse>([](auto& m) {
               m.set_cid("c");
               m.mutable_track()->set_sid("T");
             }),
             "pelorix.TrackPublishedResponse:\ncid: \"c\"\ntrack {\n  TrackInfo(sid: T, name: , type: "
             "audio, source: unknown, width: 0, height: 0, muted: false)\n}\n"},
    TextCase{"RefreshTokenRedacted",
             make<SignalResponse>([](auto& m) { m.set_refresh_token("eyJhbGciOi.secret"); }),
             "pelorix.SignalResponse:\nrefresh_token: \"<redacted>\"\n"}));

TEST(TextFormRedaction, JoinResponseShowsNoCredentialOrTurnPassword) {
  SignalResponse response;
  // The secrets sit below the top level, in join.room and in an element of join.ice_servers, so
  // redaction has to follow nested and repeated messages.
  auto* join = response.mutable_join();
  join->mutable_room()->set_name("standup");
  join->mutable_room()->set_turn_password("turn-secret-1");
  auto* ice = join->add_ice_servers();
  ice->add_urls("turn:127.0.0.1:3478");
  ice->set_username("user-7");
  ice->set_credential("ice-secret-2");

  const std::string text = textForm(response);
  EXPECT_EQ(text.find("turn-secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("ice-secret-2"), std::string::npos) << text;
  // The marker must be there as well: a log reader can then tell that a value was set, which a
  // dropped field would not show. Fields such as the user name stay readable.
  EXPECT_NE(text.find("turn_password: \"<redacted>\""), std::string::npos) << text;
  EXPECT_NE(text.find("credential: \"<redacted>\""), std::string::npos) << text;
  EXPECT_NE(text.find("username: \"user-7\""), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"standup\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("pelorix.SignalResponse:\n")) << text;
}

TEST(TextFormRedaction, SessionDescriptionsShowTheirTypeAndSdpLengthOnly) {
  // The text is 5 + 18 + 24 = 47 bytes with its line ends, so both messages must show "<47 bytes>"
  // in its place.
  const std::string sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:pwd-secret-3\r\n";
  SignalRequest request;
  request.mutable_offer()->set_type("offer");
  request.mutable_offer()->set_sdp(sdp);
  SignalResponse response;
  response.mutable_answer()->set_type("answer");
  response.mutable_answer()->set_sdp(sdp);
  // The same description is sent as an offer in a request and as an answer in a response, so
  // neither envelope may leak it.
  for (const std::string& text : {textForm(request), textForm(response)}) {
    EXPECT_EQ(text.find("pwd-secret-3"), std::string::npos) << text;
    EXPECT_EQ(text.find("ice-ufrag"), std::string::npos) << text;
    EXPECT_NE(text.find("sdp: \"<" + std::to_string(sdp.size()) + " bytes>\""), std::string::npos) << text;
  }
  EXPECT_NE(textForm(request).find("type: \"offer\""), std::string::npos);
}

// One number is read as three different enums, with the expected text for each. Number 3 has no
// name as a TrackType, but is screenShare as a TrackSource and off as a VideoQuality.
struct EnumText {
  int number;
  std::string trackType, trackSource, videoQuality;
};
void PrintTo(const EnumText& c, std::ostream* os) { *os << c.number; }

class EnumDescriptions : public ::testing::TestWithParam<EnumText> {};

TEST_P(EnumDescriptions, LowerCamelCaseOrUnrecognized) {
  const auto& c = GetParam();
  // The cast selects the overload of description() and also lets through numbers that the enum
  // does not name.
  EXPECT_EQ(description(static_cast<TrackType>(c.number)), c.trackType);
  EXPECT_EQ(description(static_cast<TrackSource>(c.number)), c.trackSource);
  EXPECT_EQ(description(static_cast<VideoQuality>(c.number)), c.videoQuality);
}

// The rows cover all named numbers of the three enums, then 5, which is past the end of each, and
// -1 below the start.
INSTANTIATE_TEST_SUITE_P(Numbers, EnumDescriptions, ::testing::Values(
    EnumText{0, "audio", "unknown", "low"},
    EnumText{1, "video", "camera", "medium"},
    EnumText{2, "data", "microphone", "high"},
    EnumText{3, "UNRECOGNIZED(3)", "screenShare", "off"},
    EnumText{4, "UNRECOGNIZED(4)", "screenShareAudio", "UNRECOGNIZED(4)"},
    EnumText{5, "UNRECOGNIZED(5)", "UNRECOGNIZED(5)", "UNRECOGNIZED(5)"},
    EnumText{-1, "UNRECOGNIZED(-1)", "UNRECOGNIZED(-1)", "UNRECOGNIZED(-1)"}));

}  // namespace
}  // namespace pelorix
