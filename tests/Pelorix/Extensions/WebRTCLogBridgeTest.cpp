// libwebrtc's own lines in the package logger: a real complaint of libwebrtc reaches the handler
// with the source "libwebrtc", its place and a mapped level; below warning nothing is asked of
// libwebrtc unless the handler's threshold wants it; nothing is written to standard error.

#include "Pelorix/Extensions/WebRTCLogBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "support/LogCapture.h"
#include "support/StderrCapture.h"

namespace pelorix::sdk {
namespace {

using namespace std::chrono_literals;
using platform::logging::Level;
using pelorix::testing::CapturedRecord;
using pelorix::testing::LogCapture;

std::vector<CapturedRecord> fromLibwebrtc(const LogCapture& capture) {
    std::vector<CapturedRecord> out;
    for (auto& r : capture.records()) {
        if (r.source == "libwebrtc") out.push_back(r);
    }
    return out;
}

class WebRTCLogBridgeTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Back to the threshold of whatever handler the package logger has after the test.
        WebRTCLogBridge::start();
    }

    static std::shared_ptr<platform::webrtc::RTCPeerConnection> peerConnection() {
        platform::webrtc::RTCConfiguration configuration;  // no ICE servers
        configuration.sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
        return WebRTCFactory::createPeerConnection(configuration, platform::webrtc::RTCMediaConstraints({}, {}));
    }

    // libwebrtc logs an error when a remote description does not parse.
    static void applyMalformedDescription(platform::webrtc::RTCPeerConnection& pc) {
        std::promise<std::exception_ptr> done;
        auto f = done.get_future();
        pc.setRemoteDescription(platform::webrtc::RTCSessionDescription(platform::webrtc::RTCSdpType::offer, "not sdp"),
                                [&done](std::exception_ptr e) { done.set_value(e); });
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        EXPECT_NE(f.get(), nullptr);
    }
};

TEST_F(WebRTCLogBridgeTest, AtTheDefaultThresholdLibwebrtcComplaintsArriveAndItsChatterDoesNot) {
    pelorix::testing::StderrCapture err;
    LogCapture capture(Level::info);
    WebRTCLogBridge::start();
    auto pc = peerConnection();  // making one logs informational lines only
    ASSERT_NE(pc, nullptr);
    applyMalformedDescription(*pc);
    pc->close();

    auto records = fromLibwebrtc(capture);
    ASSERT_FALSE(records.empty());
    const std::regex placed(R"(^[A-Za-z0-9_]+\.cc:[0-9]+: .+)");
    for (const auto& r : records) {
        SCOPED_TRACE(r.message);
        EXPECT_GE(r.level, Level::warning);
        EXPECT_TRUE(std::regex_match(r.message, placed));
    }
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const CapturedRecord& r) {
        return r.level == Level::error && r.message.find("Failed to parse") != std::string::npos;
    }));
    EXPECT_EQ(err.text(), "");
}

TEST_F(WebRTCLogBridgeTest, ADebugThresholdAlsoGetsLibwebrtcInformationAsDebugLines) {
    pelorix::testing::StderrCapture err;
    LogCapture capture(Level::debug);
    WebRTCLogBridge::start();
    auto pc = peerConnection();
    ASSERT_NE(pc, nullptr);
    pc->close();

    auto records = fromLibwebrtc(capture);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const CapturedRecord& r) { return r.level == Level::debug; }));
    for (const auto& r : records) {
        SCOPED_TRACE(r.message);
        EXPECT_NE(r.level, Level::trace);
        EXPECT_EQ(r.message.find('\n'), std::string::npos);
    }
    EXPECT_EQ(err.text(), "");
}

TEST_F(WebRTCLogBridgeTest, AnErrorThresholdHearsErrorsOnly) {
    LogCapture capture(Level::error);
    WebRTCLogBridge::start();
    auto pc = peerConnection();
    ASSERT_NE(pc, nullptr);
    applyMalformedDescription(*pc);
    pc->close();

    auto records = fromLibwebrtc(capture);
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_EQ(r.level, Level::error) << r.message;
}

// libwebrtc lines that are no fault go below warning; a real fault with similar words stays an error.
TEST(WebRTCLogBridgeLevelTest, KnownBenignLinesGoBelowWarningAndRealFaultsStay) {
    using platform::webrtc::RTCLoggingSeverity;
    struct Case {
        RTCLoggingSeverity severity;
        std::string message;
        LogLevel expected;
    };
    const Case cases[] = {
        {RTCLoggingSeverity::warning, "Initial encoder max bitrate = -1 which is <= 0!", LogLevel::debug},
        {RTCLoggingSeverity::error,
         "DcSctpTransport4->OnAborted(error=PEER_REPORTED, message=User-Initiated Abort, reason=Close called).",
         LogLevel::debug},
        {RTCLoggingSeverity::warning,
         "DcSctpTransport4: Received ABORT (User-Initiated Abort, reason=Close called) - closing connection.",
         LogLevel::debug},
        {RTCLoggingSeverity::error, "Failed to set local answer sdp: Called in wrong state: closed", LogLevel::debug},
        {RTCLoggingSeverity::error,
         "DcSctpTransport4->OnError(error=WRONG_SEQUENCE, message=Can't reset streams as the socket is not connected).",
         LogLevel::debug},
        // Never raised: a benign line libwebrtc writes as verbose stays verbose.
        {RTCLoggingSeverity::verbose, "Initial encoder max bitrate = -1 which is <= 0!", LogLevel::trace},
        // Faults: an abort for another reason, an answer refused on an open connection, a codec refused.
        {RTCLoggingSeverity::error, "DcSctpTransport4->OnAborted(error=TOO_MANY_RETRIES, message=, reason=)",
         LogLevel::error},
        {RTCLoggingSeverity::warning,
         "DcSctpTransport4: Received ABORT (Too many retransmissions) - closing connection.", LogLevel::warning},
        {RTCLoggingSeverity::warning,
         "DcSctpTransport4: Received ABORT (User-Initiated Abort, reason=Out of memory) - closing connection.",
         LogLevel::warning},
        {RTCLoggingSeverity::error, "Failed to set local answer sdp: Called in wrong state: have-remote-pranswer",
         LogLevel::error},
        // A stream reset the other side cannot take, on a connected association.
        {RTCLoggingSeverity::error,
         "DcSctpTransport4->OnError(error=UNSUPPORTED_OPERATION, message=Can't reset streams as the peer doesn't "
         "support it).",
         LogLevel::error},
        {RTCLoggingSeverity::error,
         "Failed to set remote answer sdp: Failed to set remote audio description send parameters for m-section "
         "with mid='1'.",
         LogLevel::error},
        {RTCLoggingSeverity::warning, "Initial encoder max bitrate = 0 which is <= 0!", LogLevel::warning},
        {RTCLoggingSeverity::error, "", LogLevel::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(WebRTCLogBridge::levelFor(c.severity, c.message), c.expected);
    }
}

}  // namespace
}  // namespace pelorix::sdk
