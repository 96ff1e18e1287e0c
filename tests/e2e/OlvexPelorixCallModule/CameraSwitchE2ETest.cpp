// The camera switch as a host drives it through its provider, against the development server: the
// host switches the camera on and off in quick succession, during the camera's first publish (its
// publication does not exist yet) or once it is published, and the last switch is what holds. The
// camera's publication ends muted or not as chosen, at alice, at the server and at bob, once each
// has handled everything the switches sent; the last word alice's host heard about her camera says the same.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Track/TrackInternals.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/EngineTestSupport.h"
#include "support/HostProviders.h"
#include "support/TwoHostsTest.h"

namespace olvex::callmodule {
namespace {

using olvex::core::ScriptedHost;
using pelorix::testing::providerOf;
using pelorix::testing::waitUntil;
constexpr double kWait = 20.0;
constexpr const char* kRoom = "camera-switch";

// The last thing the host heard about its own camera: a switch-off, a switch-on, or the camera's
// publication reported published or not.
std::optional<bool> lastCameraWord(const ScriptedHost& host) {
    std::optional<bool> word;
    for (const auto& call : host.recorder()->calls()) {
        if (call.name == "emitVideoPublishedChanged") word = call.args[0] == "true";
        if (call.name == "didPublisherVideoAvailable" && call.args[0] == host.name()) word = call.args[2] == "true";
    }
    return word;
}

// Holds alice's first camera add-track until the test lets it through: her switches come while her
// camera's first publish is under way, however quickly the server would have answered it.
class HoldFirstCameraPublish final : public pelorix::devserver::ServerHooks {
public:
    bool onRequest(const std::shared_ptr<pelorix::devserver::SignalSession>& session,
                   const pelorix::SignalRequest& request) override {
        if (!request.has_add_track() || request.add_track().type() != pelorix::VIDEO ||
            session->info().identity != "alice") {
            return false;
        }
        std::lock_guard lock(mutex_);
        if (released_ || held_) return false;
        held_ = Held{session, request};
        return true;
    }
    void release() {
        std::optional<Held> held;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            held = std::move(held_);
            held_.reset();
        }
        if (held) held->session->answerTaken(held->request);
    }

private:
    struct Held {
        std::shared_ptr<pelorix::devserver::SignalSession> session;
        pelorix::SignalRequest request;
    };
    std::mutex mutex_;
    std::optional<Held> held_;
    bool released_ = false;
};

struct SwitchCase {
    const char* name;
    std::vector<bool> beforePublished;  // switches made before the camera's publication exists
    std::vector<bool> oncePublished;    // switches made in quick succession once it exists
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class CameraSwitchE2ETest : public ::pelorix::testing::TwoHostsTest, public ::testing::WithParamInterface<SwitchCase> {
protected:

    void join(ScriptedHost& host) {
        ASSERT_TRUE(host.initSession(server->url()));
        host.initPublisher("LOW");
        ASSERT_TRUE(host.connect(server->tokens().issue(host.name(), host.name(), kRoom)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, kWait)) << callsText(host);
    }
    // One switch of alice's camera; a switch-off is reported to her host before it returns.
    void switchCamera(bool on) {
        const size_t offs = alice->recorder()->matching("emitVideoPublishedChanged", {"false"}).size();
        alice->publishVideo(on);
        if (!on) {
            EXPECT_EQ(alice->recorder()->matching("emitVideoPublishedChanged", {"false"}).size(), offs + 1)
                << callsText(*alice);
        }
    }

    // Whether alice's camera is muted at alice, at the server and at bob; none where it is not known.
    struct Seen {
        std::optional<bool> alice, server, bob;
    };
    Seen seen(const std::string& participantSid, const std::string& trackSid) const {
        Seen out;
        if (auto room = providerOf(*alice)->room()) {
            if (auto publication = room->localParticipant()->getTrackPublication(trackSid))
                out.alice = publication->muted();
        }
        if (auto info = server->rooms().participant(kRoom, participantSid)) {
            for (const auto& track : info->tracks()) {
                if (track.sid() == trackSid) out.server = track.muted();
            }
        }
        if (auto room = providerOf(*bob)->room()) {
            auto remotes = room->remoteParticipants();
            if (auto it = remotes.find(participantSid); it != remotes.end()) {
                if (auto publication = it->second->getTrackPublication(trackSid)) out.bob = publication->muted();
            }
        }
        return out;
    }
    std::shared_ptr<pelorix::devserver::SignalSession> sessionOf(const std::string& participantSid) const {
        for (const auto& session : server->sessions()) {
            if (session->info().participantSid == participantSid) return session;
        }
        return nullptr;
    }
    std::optional<pelorix::sdk::ConnectionQuality> bobSeesAliceQuality(const std::string& participantSid) const {
        auto room = providerOf(*bob)->room();
        if (!room) return std::nullopt;
        auto remotes = room->remoteParticipants();
        auto it = remotes.find(participantSid);
        if (it == remotes.end()) return std::nullopt;
        return it->second->connectionQuality();
    }
    static std::string describe(const Seen& s) {
        auto text = [](const std::optional<bool>& v) { return v ? (*v ? "muted" : "unmuted") : "unknown"; };
        return std::string("alice ") + text(s.alice) + ", server " + text(s.server) + ", bob " + text(s.bob);
    }

};

TEST_P(CameraSwitchE2ETest, TheLastSwitchHolds) {
    const auto& c = GetParam();
    auto hold = std::make_shared<HoldFirstCameraPublish>();
    server->setHooks(hold);
    join(*alice);
    join(*bob);
    ASSERT_TRUE(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "true"}, kWait)) << callsText(*alice);
    auto local = providerOf(*alice)->room()->localParticipant();

    // The first switch-on starts the camera and its publish; the server holds the publish until the
    // switches right after it have been made.
    for (bool on : c.beforePublished) switchCamera(on);
    ASSERT_TRUE(local->localVideoTracks().empty()) << "the camera was published before the switches ended";
    hold->release();
    const bool chosenFirst = c.beforePublished.back();

    // The publication comes: muted at once when the last switch was off, and reported so.
    ASSERT_TRUE(alice->recorder()->waitFor("didPublisherVideoAvailable", {"alice"}, kWait)) << callsText(*alice);
    const auto publication = local->getTrackPublication(pelorix::sdk::Track::Source::camera);
    ASSERT_NE(publication, nullptr);
    ASSERT_NE(publication->track(), nullptr);
    EXPECT_EQ(alice->recorder()->matching("didPublisherVideoAvailable", {"alice"}).front().args,
              (std::vector<std::string>{"alice", publication->track()->id(), chosenFirst ? "true" : "false"}));
    const std::string participantSid = local->sid();
    const std::string trackSid = publication->sid();
    auto agrees = [&](bool muted) {
        const auto s = seen(participantSid, trackSid);
        return s.alice == muted && s.server == muted && s.bob == muted;
    };
    ASSERT_TRUE(waitUntil([&] { return agrees(!chosenFirst); }, kWait)) << describe(seen(participantSid, trackSid));

    // Switches in quick succession on the published camera: none waits for the one before.
    for (bool on : c.oncePublished) switchCamera(on);
    const bool chosen = c.oncePublished.empty() ? chosenFirst : c.oncePublished.back();
    // Waiting only for all three to agree could pass before a mute still under way had begun, and
    // waiting for every queue to go idle never ends on a machine too busy to keep up with the video.
    // So: alice's switches are over once her provider has no mute or unmute under way and her
    // publication shows the last choice. Her publication hears of each mute on the track's observer
    // queue and hands its request to the signalling client from there: once that queue has run
    // out, every mute request of hers is on its way, ahead of any request made after.
    auto provider = providerOf(*alice);
    ASSERT_TRUE(waitUntil(
        [&] { return !provider->cameraSwitchUnderWay() && seen(participantSid, trackSid).alice == !chosen; }, kWait))
        << describe(seen(participantSid, trackSid));
    // The server has handled them all once it has read a request written after them (a mute of a
    // track it does not know, which changes nothing).
    pelorix::sdk::TrackInternals::delegateQueue(*publication->track())->sync([] {});
    auto& signal = pelorix::sdk::RoomInternals::signalClient(*provider->room());
    signal.sendMuteTrack("TR_after_the_switches", true);
    auto aliceSession = sessionOf(participantSid);
    ASSERT_NE(aliceSession, nullptr);
    ASSERT_TRUE(aliceSession->waitForRequest(
        [](const pelorix::SignalRequest& r) { return r.has_mute() && r.mute().sid() == "TR_after_the_switches"; },
        kWait));
    // And bob has taken every update the server sent him about it once he has taken one sent after
    // them: a connection quality for alice.
    pelorix::ConnectionQualityInfo quality;
    quality.set_participant_sid(participantSid);
    quality.set_quality(pelorix::POOR);
    ASSERT_TRUE(server->announceConnectionQuality(kRoom, {quality}));
    ASSERT_TRUE(
        waitUntil([&] { return bobSeesAliceQuality(participantSid) == pelorix::sdk::ConnectionQuality::poor; }, kWait));
    EXPECT_TRUE(agrees(!chosen)) << describe(seen(participantSid, trackSid));
    EXPECT_EQ(lastCameraWord(*alice), chosen) << callsText(*alice);
}

INSTANTIATE_TEST_SUITE_P(Switches, CameraSwitchE2ETest,
                         ::testing::Values(SwitchCase{"OffDuringTheFirstPublish", {true, false}, {}},
                                           SwitchCase{"OffThenOnDuringTheFirstPublish", {true, false, true}, {}},
                                           SwitchCase{"OffOnOffDuringTheFirstPublish", {true, false, true, false}, {}},
                                           SwitchCase{"OffDuringTheFirstPublishThenOn", {true, false}, {true}},
                                           SwitchCase{"OffThenOnOncePublished", {true}, {false, true}},
                                           SwitchCase{"OffOnOffOncePublished", {true}, {false, true, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvex::callmodule
