// libwebrtc's own log lines handed to a callback logger: what a real operation logs arrives with
// its severity, source file and line, nothing below the logger's severity is handed on, a stopped
// logger hears nothing, and nothing is written to standard error directly.

#include "platform/webrtc/RTCCallbackLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/EventLog.h"
#include "support/StderrCapture.h"

namespace platform::webrtc {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::string message;
  RTCLoggingSeverity severity;
  std::string file;
  int line;
};

class Recorder {
 public:
  RTCCallbackLogger::Handler handler() {
    return [this](const std::string& message, RTCLoggingSeverity severity, const std::string& file, int line) {
      log_.record({message, severity, file, line});
    };
  }
  std::vector<Line> lines() const { return log_.events(); }
  void clear() { log_.clear(); }

 private:
  pelorix::testing::EventLog<Line> log_;
};

class RTCCallbackLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = std::make_unique<RTCPeerConnectionFactory>();
    RTCConfiguration configuration;  // no ICE servers
    configuration.sdpSemantics = RTCSdpSemantics::unifiedPlan;
    pc = factory->peerConnection(configuration, RTCMediaConstraints({}, {{"DtlsSrtpKeyAgreement", "true"}}));
    ASSERT_NE(pc, nullptr);
  }
  void TearDown() override {
    logger.stop();
    if (pc) pc->close();
    pc.reset();
    factory.reset();
  }

  // A real operation that makes libwebrtc complain: a remote description that is not SDP.
  void applyMalformedDescription() {
    std::promise<std::exception_ptr> done;
    auto f = done.get_future();
    pc->setRemoteDescription(RTCSessionDescription(RTCSdpType::offer, "not sdp at all"),
                             [&done](std::exception_ptr e) { done.set_value(e); });
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_NE(f.get(), nullptr);
  }

  // Another real operation with a complaint: an offer with audio (libwebrtc warns that the
  // redundancy codec has no payload type to protect).
  void createOfferWithAudio() {
    auto track = factory->audioTrack(factory->audioSource(), "audio");
    ASSERT_NE(track, nullptr);
    ASSERT_NE(pc->addTrack(track, {"stream"}), nullptr);
    std::promise<std::exception_ptr> done;
    auto f = done.get_future();
    pc->offer(RTCMediaConstraints(), [&done](std::optional<RTCSessionDescription>, std::exception_ptr e) { done.set_value(e); });
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), nullptr);
  }

  std::unique_ptr<RTCPeerConnectionFactory> factory;
  std::shared_ptr<RTCPeerConnection> pc;
  RTCCallbackLogger logger;
  Recorder recorder;
};

bool atLeast(RTCLoggingSeverity s, RTCLoggingSeverity floor) { return static_cast<int>(s) >= static_cast<int>(floor); }

TEST_F(RTCCallbackLoggerTest, LinesOfRealOperationsArriveWithSeverityAndPlaceAndNothingReachesStandardError) {
  pelorix::testing::StderrCapture err;
  logger.setSeverity(RTCLoggingSeverity::warning);
  logger.start(recorder.handler());
  ASSERT_TRUE(logger.isRunning());
  createOfferWithAudio();
  applyMalformedDescription();
  logger.stop();

  auto lines = recorder.lines();
  ASSERT_FALSE(lines.empty());
  bool warning = false;
  bool parseError = false;
  for (const auto& l : lines) {
    SCOPED_TRACE(l.file + ":" + std::to_string(l.line) + " " + l.message);
    EXPECT_TRUE(atLeast(l.severity, RTCLoggingSeverity::warning));
    EXPECT_NE(l.severity, RTCLoggingSeverity::none);
    EXPECT_EQ(l.file.find('/'), std::string::npos);  // a base name
    EXPECT_GT(l.line, 0);
    EXPECT_FALSE(l.message.empty());
    EXPECT_NE(l.message.back(), '\n');
    warning |= l.severity == RTCLoggingSeverity::warning;
    parseError |= l.severity == RTCLoggingSeverity::error && l.message.find("Failed to parse") != std::string::npos &&
                  l.file.size() > 3 && l.file.substr(l.file.size() - 3) == ".cc";
  }
  EXPECT_TRUE(warning) << "the audio offer's warning";
  EXPECT_TRUE(parseError) << "the malformed description's error";
  EXPECT_EQ(err.text(), "");
}

TEST_F(RTCCallbackLoggerTest, SeverityFollowsChangesWhileRunningAndAStoppedLoggerHearsNothing) {
  pelorix::testing::StderrCapture err;
  RTCConfiguration configuration;
  configuration.sdpSemantics = RTCSdpSemantics::unifiedPlan;
  const RTCMediaConstraints constraints({}, {{"DtlsSrtpKeyAgreement", "true"}});

  // Making a peer connection logs informational lines only: an error-only logger hears none.
  logger.setSeverity(RTCLoggingSeverity::error);
  logger.start(recorder.handler());
  auto quiet = factory->peerConnection(configuration, constraints);
  ASSERT_NE(quiet, nullptr);
  quiet->close();
  EXPECT_TRUE(recorder.lines().empty());

  logger.setSeverity(RTCLoggingSeverity::info);
  EXPECT_EQ(logger.severity(), RTCLoggingSeverity::info);
  auto talkative = factory->peerConnection(configuration, constraints);
  ASSERT_NE(talkative, nullptr);
  talkative->close();
  auto lines = recorder.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.severity == RTCLoggingSeverity::info; }));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const Line& l) { return l.severity == RTCLoggingSeverity::verbose; }));

  // Stopped: the error of a malformed description goes nowhere, not to standard error either.
  logger.stop();
  EXPECT_FALSE(logger.isRunning());
  recorder.clear();
  applyMalformedDescription();
  EXPECT_TRUE(recorder.lines().empty());
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace platform::webrtc
