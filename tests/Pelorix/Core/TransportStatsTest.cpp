// Transport statistics: the per-request conversion of legacy reports, and the once-a-second
// reports of a connected transport that sends audio.

#include <gtest/gtest.h>

#include <limits>

#include "Pelorix/Core/Transport.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "TransportTestSupport.h"

namespace pelorix::sdk::testing {
namespace {

using platform::webrtc::RTCLegacyStatsReport;
using Clock = TrackStats::Clock;

// Checks how legacy WebRTC reports become TrackStats records, first by calling
// Transport::collectStats directly and then through a live pair of transports. The direct tests
// build reports from strings and pass in the request time, so elapsed time and rates are exact.
// The map given to each call carries the last record per ssrc to the next one, which makes the
// order of calls matter. The live test sends audio and recomputes each rate from the counters and
// times the client's delegate recorded.
RTCLegacyStatsReport report(std::string type, std::map<std::string, std::string> values) {
    RTCLegacyStatsReport r;
    r.type = std::move(type);
    r.values = std::move(values);
    return r;
}

RTCLegacyStatsReport ssrcReport(const std::string& ssrc, const std::string& sent, const std::string& received) {
    return report("ssrc", {{"ssrc", ssrc}, {"googTrackId", "track-" + ssrc}, {"bytesSent", sent}, {"bytesReceived", received}});
}

// A fixed request time: tests add an offset to it for a later request, so no rate depends on the
// real clock.
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(TransportCollectStatsTest, KeepsOnlySsrcReportsThatNameTheirTrack) {
    Transport::StatsMap map;
    auto records = Transport::collectStats(
        {
            report("googCandidatePair", {{"ssrc", "1"}, {"googTrackId", "t"}}),
            report("ssrc", {{"ssrc", "2"}}),                             // no track id
            report("ssrc", {{"googTrackId", "t"}}),                       // no ssrc
            report("ssrc", {{"ssrc", "3"}, {"googTrackId", "t3"}, {"bytesSent", "12x"}, {"googCodecName", "opus"}}),
        },
        map, t0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ssrc(), "3");
    EXPECT_EQ(records[0].trackId(), "t3");
    EXPECT_EQ(records[0].bytesSent(), 0) << "a malformed counter counts as 0";
    EXPECT_EQ(records[0].codecName(), "opus");
    // Rejected reports must leave no entry in the map either, or a later request would find a
    // previous record for them.
    EXPECT_EQ(map.size(), 1u);

    EXPECT_TRUE(Transport::collectStats({report("googTrack", {})}, map, t0).empty());
    EXPECT_TRUE(Transport::collectStats({}, map, t0).empty());
}

// A rate is the counter difference times 8, divided by the elapsed seconds: 1000 to 1100 bytes in
// 1 s gives 800, and 50 down to 40 in 2 s gives -40. One byte in 3 s is 2.67, cut to 2. In the
// last case 9223372036854775 * 8 still fits 64 bits; only dividing by a microsecond goes past the
// maximum.
TEST(TransportCollectStatsTest, RatesAreComputedAgainstThePreviousRequestOfTheSameSource) {
    struct Case {
        const char* name;
        std::string firstSent, firstReceived;
        std::string secondSent, secondReceived;
        double seconds;
        int64_t bpsSent, bpsReceived;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {"grew by 100 in 1 s", "1000", "0", "1100", "0", 1.0, 800, 0},
        {"fell by 10 in 2 s", "0", "50", "0", "40", 2.0, 0, -40},
        {"truncated toward zero", "0", "0", "1", "0", 3.0, 2, 0},
        // No elapsed time: a defined rate of 0 instead of a division by zero.
        {"no time elapsed", "0", "0", "5000", "7", 0.0, 0, 0},
        // Counter differences whose bits do not fit 64 bits are clamped, not wrapped.
        {"overflowing difference", std::to_string(min), std::to_string(max), std::to_string(max), std::to_string(min),
         1.0, max, min},
        {"overflowing quotient", "0", "0", "9223372036854775", "0", 1e-6, max, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses ssrc 9, so a shared map would hand one case's last record to the next as
        // its previous one.
        Transport::StatsMap map;
        auto first = Transport::collectStats({ssrcReport("9", c.firstSent, c.firstReceived)}, map, t0);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].bpsSent(), 0) << "no previous record";
        EXPECT_EQ(first[0].bpsReceived(), 0);
        auto later = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
        auto second = Transport::collectStats({ssrcReport("9", c.secondSent, c.secondReceived)}, map, later);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].bpsSent(), c.bpsSent);
        EXPECT_EQ(second[0].bpsReceived(), c.bpsReceived);
        // The map keeps the whole new record, rates included, ready for the next request.
        EXPECT_EQ(map.at("9"), second[0]);
    }
}

// Both duplicates are measured against the 100 bytes at t0: (200 - 100) * 8 = 800 and (300 - 100)
// * 8 = 1600. Measuring the second against the first would find no elapsed time and give 0.
TEST(TransportCollectStatsTest, SameSourceTwiceInOneRequestUsesThePreviousRequestAndStoresTheLater) {
    Transport::StatsMap map;
    Transport::collectStats({ssrcReport("5", "100", "0"), ssrcReport("6", "0", "0")}, map, t0);
    auto records = Transport::collectStats({ssrcReport("5", "200", "0"), ssrcReport("5", "300", "0")}, map,
                                           t0 + std::chrono::seconds(1));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bpsSent(), 800);
    EXPECT_EQ(records[1].bpsSent(), 1600);
    EXPECT_EQ(map.at("5").bytesSent(), 300);
    EXPECT_EQ(map.at("6").bytesSent(), 0) << "sources absent from a request stay";
}

class TransportStatsTest : public TransportPairTest {
protected:
    void SetUp() override { makeTransports(/*clientStats=*/true, /*serverStats=*/false); }
};

TEST_F(TransportStatsTest, ConnectedTransportReportsEverySecondWithGrowingCountersAndRates) {
    auto source = WebRTCFactory::createAudioSource(std::nullopt);
    auto track = WebRTCFactory::createAudioTrack(source);
    platform::webrtc::RTCRtpTransceiverInit init;
    init.direction = platform::webrtc::RTCRtpTransceiverDirection::sendOnly;
    init.streamIds = {"PA_1|TR_audio"};
    // The transceiver has to be in place before connect(), which creates the offer that negotiates
    // the audio.
    ASSERT_EQ(failureText(client->addTransceiver(track, init)), "");
    connect();

    // Three reports that carry bytes of the audio track.
    std::vector<TrackStats> audio;
    ASSERT_TRUE(signal.waitUntil(
        [&] {
            // The condition may run many times and rescans all recorded events, so records left
            // from an earlier pass would be counted twice.
            audio.clear();
            clientEvents->read([&] {
                for (auto& event : clientEvents->stats) {
                    for (auto& r : event) {
                        // Reports made before any audio bytes went out are skipped, so the first
                        // kept record already has a non-zero counter.
                        if (r.trackId() == track->trackId() && r.bytesSent() > 0) audio.push_back(r);
                    }
                }
                return 0;
            });
            return audio.size() >= 3;
        },
        30s));

    for (auto target : clientEvents->read([&] { return clientEvents->statsTargets; })) EXPECT_EQ(target, pelorix::PUBLISHER);
    // One request a second: the reports' times move with the load on the machine (a report made late
    // comes closer to the next), but three of them span about two seconds, never less than one.
    EXPECT_GE(audio.back().created() - audio.front().created(), std::chrono::seconds(1));
    // Starts at 1 because the first kept record has no predecessor here to compare with.
    for (size_t i = 1; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(audio[i].ssrc(), audio[0].ssrc());
        EXPECT_GT(audio[i].bytesSent(), audio[i - 1].bytesSent());
        EXPECT_GT(audio[i].bpsSent(), 0);
        // Uses the measured gap between the two records, not a nominal second: 4000 bytes over
        // 1.25 s must give 25600.
        const double seconds = std::chrono::duration<double>(audio[i].created() - audio[i - 1].created()).count();
        EXPECT_EQ(audio[i].bpsSent(), int64_t((audio[i].bytesSent() - audio[i - 1].bytesSent()) * 8 / seconds));
    }
    // The server side was made with statistics off: it never reported.
    EXPECT_TRUE(serverEvents->read([&] { return serverEvents->stats.empty(); }));
}

}  // namespace
}  // namespace pelorix::sdk::testing
