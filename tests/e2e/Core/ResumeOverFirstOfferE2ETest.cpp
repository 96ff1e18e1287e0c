// The first offer of alice's publisher (her first publish) is lost with her signalling socket: the
// server drops the socket as the offer arrives and never answers it. Her quick resume sends the
// offer again and restarts ICE after its answer: she stays connected as the same participant, with
// no full rejoin, and her track reaches another participant within 3 s of the resume (video: its
// frames).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "devserver/DevServer.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/LogCapture.h"
#include "support/RawParticipant.h"
#include "support/RoomMember.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kWait = 20.0;
// From the resumed session's start to the track at the other participant.
constexpr double kArrival = 3.0;

// Drops alice's socket as her first offer with a media section arrives (unanswered), and notes when
// her next session (the resume) starts.
class LoseTheFirstMediaOffer final : public devserver::ServerHooks {
public:
    bool onRequest(const std::shared_ptr<devserver::SignalSession>& session, const SignalRequest& request) override {
        if (!request.has_offer() || session->info().identity != "alice") return false;
        const auto& sdp = request.offer().sdp();
        if (sdp.find("m=audio") == std::string::npos && sdp.find("m=video") == std::string::npos) return false;
        if (dropped.exchange(true)) return false;
        session->drop();
        return true;
    }
    bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>& session) override {
        if (session->info().identity == "alice" && dropped.load()) {
            std::lock_guard lock(mutex);
            if (!resumedAt) resumedAt = Clock::now();
        }
        return true;
    }
    std::optional<Clock::time_point> resumed() {
        std::lock_guard lock(mutex);
        return resumedAt;
    }

    std::atomic<bool> dropped{false};

private:
    std::mutex mutex;
    std::optional<Clock::time_point> resumedAt;
};

class ResumeOverFirstOfferE2ETest : public ::pelorix::testing::DevServerTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        if (viewer) viewer->leave();
        DevServerTest::TearDown();
    }
    std::shared_ptr<raw::RawParticipant> viewer;
};

TEST_P(ResumeOverFirstOfferE2ETest, TheOfferGoesOutAgainAndTheTrackArrivesSoonAfterTheResume) {
    const bool video = GetParam();
    auto hooks = std::make_shared<LoseTheFirstMediaOffer>();
    server->setHooks(hooks);
    testing::LogCapture logs(LogLevel::debug);

    testing::RoomMember alice;
    alice.room->connect(url(), token("alice")).wait(kWait);
    viewer = std::make_shared<raw::RawParticipant>();
    viewer->join(url(), token("erin"));
    viewer->connectAll();
    auto local = alice.room->localParticipant();
    ASSERT_TRUE(local);
    const auto sid = local->sid();

    std::shared_ptr<LocalTrackPublication> publication;
    if (video) {
        auto camera = LocalVideoTrack::createCameraTrack(
            std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
        publication = local->publishVideoTrack(camera).wait(kWait);
    } else {
        publication = local->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait);
    }
    ASSERT_TRUE(publication);
    ASSERT_TRUE(testing::waitUntil([&] { return hooks->dropped.load(); }, kWait));
    ASSERT_TRUE(testing::waitUntil([&] { return hooks->resumed().has_value(); }, kWait));

    // The track reaches the viewer (video: with frames) soon after the resume.
    auto received = viewer->waitForTrack(publication->sid());
    ASSERT_TRUE(received) << "the track never reached the other participant";
    if (video) {
        ASSERT_TRUE(testing::waitUntil([&] { return received->frames->frames() > 0; }, kWait));
    }
    const double took = std::chrono::duration<double>(Clock::now() - *hooks->resumed()).count();
    EXPECT_LT(took, kArrival) << "the track arrived " << took << " s after the resume";

    // One quick reconnect, no full one: alice is the same participant, connected, with her track.
    ASSERT_TRUE(alice.recorder->waitFor("state:connected<-reconnecting", kWait));
    EXPECT_EQ(logs.count("[reconnect] starting QUICK reconnect sequence..."), 1u);
    EXPECT_EQ(logs.count("[reconnect] starting FULL reconnect sequence..."), 0u);
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    EXPECT_EQ(alice.room->localParticipant(), local);
    EXPECT_EQ(local->sid(), sid);
    EXPECT_TRUE(local->getTrackPublication(publication->sid()));
}

INSTANTIATE_TEST_SUITE_P(Tracks, ResumeOverFirstOfferE2ETest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Camera" : "Microphone"; });

}  // namespace
}  // namespace pelorix::sdk
