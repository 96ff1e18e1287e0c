// libwebrtc's own lines in the package logger: a real complaint of libwebrtc reaches the handler
// with the source "libwebrtc", its place and a mapped level; below warning nothing is asked of
// libwebrtc unless the handler's threshold wants it; nothing is written to standard error.

#include "Pelorix/Extensions/WebRTCLogBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "platform/dispatch/Clock.h"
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

    // libwebrtc logs an error when a remote description does not parse. Each call's description
    // (and with it the error's text) is a new one: the bridge writes a line repeated within a few
    // seconds only once.
    static void applyMalformedDescription(platform::webrtc::RTCPeerConnection& pc) {
        static std::atomic<int> calls{0};
        std::promise<std::exception_ptr> done;
        auto f = done.get_future();
        const std::string sdp = "not sdp " + std::to_string(++calls);
        pc.setRemoteDescription(platform::webrtc::RTCSessionDescription(platform::webrtc::RTCSdpType::offer, sdp),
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

// A flood of one libwebrtc line (as after a stall of the network, one per packet it hears about)
// is written once and then counted: the count comes at the end of the window, other lines pass
// meanwhile, and after the window the line is written again.
TEST(WebRTCLogBridgeRepeatTest, ARepeatedLineIsWrittenOnceAndItsRepeatsAreCountedWhileOtherLinesPass) {
    using platform::webrtc::RTCLoggingSeverity;
    platform::dispatch::ScopedManualClock clock;
    LogCapture capture(Level::info);
    auto sink = WebRTCLogBridge::Sink::create(5.0);
    const std::string flood = "transport_feedback_adapter.cc:238: Received feedback before packet was indicated as sent";
    auto feedback = [&] {
        sink->receive("Received feedback before packet was indicated as sent", RTCLoggingSeverity::error,
                      "transport_feedback_adapter.cc", 238);
    };

    for (int i = 0; i < 1000; ++i) {
        feedback();
        if (i == 10) {
            // Other lines: the same text from another place, another text from the same place, a
            // warning; and a line of several lines whose repeat is left out whole.
            sink->receive("Received feedback before packet was indicated as sent", RTCLoggingSeverity::error,
                          "rtp_transport_controller_send.cc", 600);
            sink->receive("Failed to lookup send time for packet", RTCLoggingSeverity::error,
                          "transport_feedback_adapter.cc", 238);
            sink->receive("Dropping packet", RTCLoggingSeverity::warning, "rtp_sender.cc", 77);
            sink->receive("first\nsecond\n", RTCLoggingSeverity::warning, "sdp.cc", 9);
            sink->receive("first\nsecond\n", RTCLoggingSeverity::warning, "sdp.cc", 9);
        }
        if (i == 500) clock.advance(2.0);  // still within the window
    }
    EXPECT_EQ(capture.count(flood), 1u);
    EXPECT_TRUE(capture.contains("rtp_transport_controller_send.cc:600: Received feedback before packet"));
    EXPECT_TRUE(capture.contains("transport_feedback_adapter.cc:238: Failed to lookup send time for packet"));
    EXPECT_TRUE(capture.contains("rtp_sender.cc:77: Dropping packet"));
    EXPECT_EQ(capture.count("sdp.cc:9: first"), 1u);
    EXPECT_EQ(capture.count("sdp.cc:9: second"), 1u);
    EXPECT_FALSE(capture.contains("left out"));

    // The window ends with nothing more from libwebrtc: the counts are written by themselves.
    clock.advance(3.0);
    auto records = capture.records();
    auto counted = std::find_if(records.begin(), records.end(),
                                [](const CapturedRecord& r) { return r.message.find("left out") != std::string::npos &&
                                                                     r.message.find("transport_feedback") == 0; });
    ASSERT_NE(counted, records.end());
    EXPECT_EQ(counted->message, flood + " (999 repeats left out)");
    EXPECT_EQ(counted->level, Level::error);
    EXPECT_EQ(counted->source, "libwebrtc");
    EXPECT_EQ(capture.count("sdp.cc:9: first (1 repeat left out)"), 1u);
    // Lines that came once have nothing left out.
    EXPECT_EQ(capture.count("left out"), 2u);

    // A new window: the line is written again, and a single time leaves nothing to count.
    feedback();
    EXPECT_EQ(capture.count(flood), 3u);  // the first, the count and this one
    clock.advance(10.0);
    EXPECT_EQ(capture.count("left out"), 2u);
}

// Only what the handler writes is counted; a count follows the handler in force when it is written.
TEST(WebRTCLogBridgeRepeatTest, LinesBelowTheThresholdAreNeitherWrittenNorCounted) {
    using platform::webrtc::RTCLoggingSeverity;
    platform::dispatch::ScopedManualClock clock;
    LogCapture capture(Level::warning);
    auto sink = WebRTCLogBridge::Sink::create(5.0);
    for (int i = 0; i < 50; ++i) {
        sink->receive("Sending packet", RTCLoggingSeverity::info, "rtp_sender.cc", 10);
        sink->receive("Packet lost", RTCLoggingSeverity::warning, "rtp_sender.cc", 11);
    }
    clock.advance(6.0);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"rtp_sender.cc:11: Packet lost",
                                                             "rtp_sender.cc:11: Packet lost (49 repeats left out)"}));
}

}  // namespace
}  // namespace pelorix::sdk
