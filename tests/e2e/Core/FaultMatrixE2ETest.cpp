// Faults injected into a call against the development server with real peer connections, one table
// row per fault: what is broken and when, the state the room must end in (its connection-state
// events from the fault on) and what must survive (the local publications, user data in both
// directions). Every wait is bounded; a row that hangs fails on its bound.
//
// Two rooms, alice and bob, share a server room; alice publishes a camera (no simulcast) before the
// fault unless the row breaks her join. After the fault:
//   - a quick reconnect keeps alice's participant and publications (same sids, still seen by bob);
//   - a full rejoin cleans every participant up, so alice's publications are gone and she publishes
//     again, which bob sees. A row meant for the quick path may end there too: when its quick
//     attempts all fail (on a loaded machine the publisher's ICE restart can outlast its wait), the
//     last attempt is full, as it should be; the row then checks what the rejoin promises;
//   - a room that ends disconnected carries a network error and connects again from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Support/ConnectivityListener.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "devserver/MediaSession.h"
#include "platform/network/NWPathMonitor.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/DevServerTest.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using devserver::DevServer;
using devserver::DevServerSettings;
using devserver::SessionPhase;
using devserver::SignalSession;
using devserver::UpgradeDecision;
using devserver::UpgradeRequest;
using testing::RecordingRoomDelegate;
using testing::errorText;
using testing::failureOf;
using testing::waitUntil;

constexpr double kWait = 20.0;
// A fault that ends in a full rejoin first lets three quick attempts fail, 2 s apart.
constexpr double kSettle = 45.0;

bool isResume(const UpgradeRequest& request) {
    return std::any_of(request.query.begin(), request.query.end(),
                       [](const auto& item) { return item.first == "reconnect" && item.second == "1"; });
}

// Hooks each row arms; every callback runs on the server's threads, so the armed functions are
// swapped under a lock and called outside it.
struct FaultHooks final : devserver::ServerHooks {
    using UpgradeFn = std::function<UpgradeDecision(const UpgradeRequest&)>;
    using RequestFn = std::function<bool(const std::shared_ptr<SignalSession>&, const SignalRequest&)>;
    using PhaseFn = std::function<void(const std::shared_ptr<SignalSession>&, SessionPhase)>;

    UpgradeDecision onUpgrade(const UpgradeRequest& request) override {
        auto fn = get(upgrade);
        return fn ? fn(request) : UpgradeDecision{};
    }
    bool onRequest(const std::shared_ptr<SignalSession>& session, const SignalRequest& request) override {
        auto fn = get(request_);
        return fn && fn(session, request);
    }
    void onPhase(const std::shared_ptr<SignalSession>& session, SessionPhase phase) override {
        if (auto fn = get(phase_)) fn(session, phase);
    }

    void armUpgrade(UpgradeFn fn) { set(upgrade, std::move(fn)); }
    void armRequest(RequestFn fn) { set(request_, std::move(fn)); }
    void armPhase(PhaseFn fn) { set(phase_, std::move(fn)); }

private:
    template <class F>
    F get(const F& f) {
        std::lock_guard lock(mutex);
        return f;
    }
    template <class F>
    void set(F& f, F value) {
        std::lock_guard lock(mutex);
        f = std::move(value);
    }
    std::mutex mutex;
    UpgradeFn upgrade;
    RequestFn request_;
    PhaseFn phase_;
};

platform::network::NWPath wifiPath(std::string name) {
    platform::network::NWPath path;
    path.status = platform::network::NWPath::Status::satisfied;
    path.availableInterfaces.push_back(platform::network::NWInterface{std::move(name), platform::network::InterfaceType::wifi, 3});
    return path;
}

void PrintTo(const struct Row& row, std::ostream* os);

using Member = testing::RoomMember;

// What survives the fault.
enum class Kept {
    nothingYet,    // the fault came before the room was connected; it ends disconnected
    publications,  // the same publications, still seen by the other side (quick reconnect)
    rejoined,      // a full rejoin dropped them; publishing again reaches the other side
    endedSession,  // the room ended disconnected; a new connect of the same room works
};

class FaultMatrixE2E;

struct Row {
    std::string name;
    // When the fault hits and what it is; runs on the test thread with alice connected and
    // publishing (or, for `Kept::nothingYet`, before alice connects).
    std::function<void(FaultMatrixE2E&)> inject;
    // Alice's connection-state changes from the fault on, as the room reports them.
    std::vector<std::string> states;
    Kept kept;
    // The server's keep-alive time-out (its ping interval is half of it). The client holds every
    // response, pongs too, from the join until its transports are set up, which can take seconds on
    // a loaded machine: a time-out shorter than that ends the connect before the fault.
    int32_t pingTimeout = 20;
    // The fault may instead land just after a reconnect succeeded, giving one more full round.
    bool mayTakeTwoRounds = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FaultMatrixE2E : public ::pelorix::testing::DevServerTest, public ::testing::WithParamInterface<Row> {
public:
    FaultMatrixE2E() : DevServerTest(StartServer::inTest) {}
    using DevServerTest::server;  // the rows' faults act on it
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    void SetUp() override {
        // Every monitor (the rooms' shared listener among them) reads a scripted path, so a row can
        // switch networks.
        pathSource = std::make_shared<platform::network::ScriptedPathSource>(wifiPath("wlan0"));
        platform::network::NWPathMonitor::setSource(pathSource);
        platform::network::NWPathMonitor::sourceChanged();
        auto& listener = ConnectivityListener::shared();
        ASSERT_TRUE(waitUntil([&] { return listener.hasConnectivity() == true; }, kWait));
        startServer(0);
    }
    void TearDown() override {
        if (HasFailure()) {
            // The rooms' own account of what happened.
            for (const auto& m : logs.messages()) std::cout << m << "\n";
        }
        alice.reset();
        bob.reset();
        DevServerTest::TearDown();
        platform::network::NWPathMonitor::setSource(nullptr);
    }

    // On `port` (0: any free one), so a restarted server comes back where the rooms look for it.
    void startServer(uint16_t port) {
        auto settings = serverSettings();
        settings.port = port;
        settings.pingInterval = std::max(1, GetParam().pingTimeout / 2);
        settings.pingTimeout = GetParam().pingTimeout;
        DevServerTest::startServer(settings);
    }
    std::string token(const std::string& identity) { return DevServerTest::token(identity, "matrix"); }

    std::shared_ptr<SignalSession> aliceSession() {
        auto sid = alice->room->localParticipant() ? alice->room->localParticipant()->sid() : std::string();
        for (auto& s : server->sessions()) {
            if (!s->hasEnded() && s->info().participantSid == sid) return s;
        }
        return nullptr;
    }

    std::shared_ptr<LocalTrackPublication> publishCamera() {
        auto camera = LocalVideoTrack::createCameraTrack(
            std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
        return alice->room->localParticipant()
            ->publishVideoTrack(camera, VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, false))
            .wait(kWait);
    }

    // Alice's publication as bob sees it, once bob has heard of it.
    bool bobSees(const std::string& trackSid) {
        return waitUntil([&] {
            for (const auto& [sid, p] : bob->room->remoteParticipants()) {
                if (p->identity() == "alice" && p->tracks().count(trackSid)) return true;
            }
            return false;
        }, kWait);
    }

    void send(Member& from, const std::string& payload) {
        UserPacket packet;
        packet.set_payload(payload);
        auto error = failureOf(RoomInternals::engine(*from.room)->send(packet, Reliability::reliable), kWait);
        ASSERT_EQ(error, nullptr) << payload << ": " << errorText(error);
    }

    // The data channels of the server's side must be open before user data can reach a room.
    void dataBothWays(const std::string& tag) {
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& s : server->sessions()) {
                auto media = s->media();
                if (!s->hasEnded() && media && !media->subscriberChannelsOpen()) return false;
            }
            return true;
        }, kWait));
        send(*alice, "alice " + tag);
        EXPECT_TRUE(bob->recorder->waitFor("data:participant:alice " + tag, kWait)) << tag;
        send(*bob, "bob " + tag);
        EXPECT_TRUE(alice->recorder->waitFor("data:participant:bob " + tag, kWait)) << tag;
    }

    // The mode of alice's last reconnect attempt; none when she has not reconnected.
    std::optional<ReconnectMode> lastReconnectMode() {
        return RoomInternals::engine(*alice->room)->state().get(&Engine::State::reconnectMode);
    }
    // Whether the first full attempt came only once the quick ones had run out: the retry before it
    // had one try left.
    bool fullOnlyAfterTheQuickAttempts() {
        const auto messages = logs.messages();
        auto has = [](const std::string& text) { return [text](const std::string& m) { return m.find(text) != std::string::npos; }; };
        auto full = std::find_if(messages.begin(), messages.end(), has("[reconnect] starting FULL reconnect sequence"));
        return full != messages.end() && std::any_of(messages.begin(), full, has("1 tries left"));
    }

    size_t resumes() {
        auto queries = server->upgradeQueries();
        return static_cast<size_t>(std::count_if(queries.begin(), queries.end(), [](const devserver::QueryItems& q) {
            return isResume(UpgradeRequest{"", q});
        }));
    }

    std::vector<std::string> stateEvents(Member& m) {
        std::vector<std::string> out;
        for (const auto& e : m.recorder->eventsStartingWith("state:")) out.push_back(e.substr(6));
        return out;
    }

    testing::LogCapture logs{LogLevel::debug};
    std::shared_ptr<platform::network::ScriptedPathSource> pathSource;
    std::shared_ptr<FaultHooks> hooks = std::make_shared<FaultHooks>();
    // Set by a row whose second fault lands inside the reconnect, once it landed.
    std::shared_ptr<std::atomic<bool>> secondFaultLanded = std::make_shared<std::atomic<bool>>(false);
    std::optional<Member> bob;
    std::optional<Member> alice;
    // Set by rows whose fault fails a call of alice's (the connect, a publish).
    std::optional<Promise<std::shared_ptr<Room>>> aliceConnect;
    // A publish the fault caught on its way.
    std::optional<Promise<std::shared_ptr<LocalTrackPublication>>> caughtPublish;
};

TEST_P(FaultMatrixE2E, EndsInItsDefinedStateKeepingWhatItPromises) {
    const Row& row = GetParam();
    bob.emplace();
    bob->room->connect(server->url(), token("bob")).wait(kWait);
    alice.emplace();

    std::shared_ptr<LocalTrackPublication> camera;
    if (row.kept == Kept::nothingYet) {
        row.inject(*this);
        ASSERT_TRUE(aliceConnect.has_value());
        EXPECT_NE(failureOf(*aliceConnect, kSettle), nullptr) << "the connect must fail";
    } else {
        alice->room->connect(server->url(), token("alice")).wait(kWait);
        camera = publishCamera();
        ASSERT_TRUE(camera);
        ASSERT_TRUE(bobSees(camera->sid()));
        dataBothWays("before");
        ASSERT_TRUE(alice->recorder->flush(*alice->room));
        alice->recorder->clear();
        row.inject(*this);
    }

    // The room reaches the row's last state and stays there.
    if (!row.states.empty()) {
        ASSERT_TRUE(alice->recorder->waitFor("state:" + row.states.back(), kSettle))
            << "alice never reached " << row.states.back();
    }
    ASSERT_TRUE(alice->recorder->flush(*alice->room));
    std::vector<std::string> expected = row.states;
    if (row.kept == Kept::nothingYet) expected.insert(expected.begin(), "connecting<-disconnected(nil)");
    if (row.mayTakeTwoRounds) {
        // The second fault lands on the first resumed socket, so a second resume follows. The room
        // either notices the loss inside the attempt (one round) or just after it ended connected
        // (a second round); settled once it is connected again after that resume.
        ASSERT_TRUE(waitUntil([&] {
            return secondFaultLanded->load() && resumes() >= 2 && alice->room->connectionState().isConnected() &&
                   stateEvents(*alice).back() == row.states.back();
        }, kSettle)) << "second fault landed: " << secondFaultLanded->load() << ", resumes: " << resumes();
        ASSERT_TRUE(alice->recorder->flush(*alice->room));
        auto twice = expected;
        twice.insert(twice.end(), expected.begin(), expected.end());
        auto seen = stateEvents(*alice);
        EXPECT_TRUE(seen == expected || seen == twice) << ::testing::PrintToString(seen);
    } else {
        EXPECT_EQ(stateEvents(*alice), expected);
    }

    if (row.kept == Kept::nothingYet || row.kept == Kept::endedSession) {
        auto reason = alice->room->connectionState().reason();
        ASSERT_TRUE(reason.has_value());
        EXPECT_EQ(reason->kind(), DisconnectReason::Kind::networkError);
        // The clean-up that the disconnected state starts runs to its end (the participants go),
        // and nothing stale is left: the same room connects and carries data.
        ASSERT_TRUE(waitUntil([&] { return !alice->room->localParticipant(); }, kWait));
        hooks->armPhase(nullptr);
        hooks->armRequest(nullptr);
        server->refuseUpgrades(nullptr);
        auto again = failureOf(alice->room->connect(server->url(), token("alice")), kWait);
        ASSERT_EQ(again, nullptr) << errorText(again);
        dataBothWays("after");
        return;
    }

    ASSERT_TRUE(alice->room->connectionState().isConnected());
    ASSERT_TRUE(waitUntil([&] { return bob->room->connectionState().isConnected(); }, kSettle));
    auto local = alice->room->localParticipant();
    ASSERT_TRUE(local);
    const bool endedFull = row.kept == Kept::publications && lastReconnectMode() == ReconnectMode::full;
    if (endedFull) {
        std::cout << "the reconnect ended full, its quick attempts having failed\n";
        EXPECT_TRUE(fullOnlyAfterTheQuickAttempts()) << "a full attempt came before the quick ones had run out";
        // The publish caught by the fault failed instead of hanging.
        if (caughtPublish) {
            EXPECT_NE(failureOf(*caughtPublish, kWait), nullptr);
        }
    }
    if (row.kept == Kept::publications && !endedFull) {
        EXPECT_EQ(local->tracks().count(camera->sid()), 1u);
        EXPECT_TRUE(bobSees(camera->sid()));
        if (caughtPublish) {
            // The publish caught by the fault waits for the resume, which asks the server again for
            // the track: it ends published, once.
            std::shared_ptr<LocalTrackPublication> microphone;
            EXPECT_NO_THROW(microphone = caughtPublish->wait(kWait));
            ASSERT_TRUE(microphone);
            EXPECT_TRUE(bobSees(microphone->sid()));
            std::string sids;
            for (const auto& [sid, p] : local->tracks()) sids += sid + " ";
            EXPECT_EQ(local->tracks().size(), 2u) << sids << " camera " << camera->sid() << " mic " << microphone->sid();
        }
    } else {
        // A full rejoin cleans the participants up, and the new local participant publishes the
        // camera again: the same track, in a new publication that bob sees.
        std::shared_ptr<LocalTrackPublication> again;
        ASSERT_TRUE(waitUntil([&] {
            auto videos = local->localVideoTracks();
            again = videos.empty() ? nullptr : videos.front();
            return again != nullptr;
        }, kWait)) << "the camera was not published again after the rejoin";
        EXPECT_EQ(again->track(), camera->track());
        EXPECT_NE(again, camera);
        EXPECT_EQ(local->localVideoTracks().size(), 1u);
        EXPECT_TRUE(bobSees(again->sid()));
    }
    dataBothWays("after");
}

// --- Faults ---------------------------------------------------------------------------------------

void dropDuringJoin(FaultMatrixE2E& t) {
    // The join response has gone out; the socket dies before the transports connect.
    t.hooks->armPhase([](const std::shared_ptr<SignalSession>& s, SessionPhase phase) {
        if (phase == SessionPhase::joined && s->info().identity == "alice") s->drop();
    });
    t.aliceConnect = t.alice->room->connect(t.server->url(), t.token("alice"));
}

void dropSocket(FaultMatrixE2E& t) {
    auto session = t.aliceSession();
    ASSERT_TRUE(session);
    session->drop();
}

void dropDuringIceRestart(FaultMatrixE2E& t) {
    // The resumed socket dies as the publisher's ICE-restart offer reaches the server, before it is
    // answered (once).
    auto done = t.secondFaultLanded;
    t.hooks->armPhase([done](const std::shared_ptr<SignalSession>& s, SessionPhase phase) {
        if (phase != SessionPhase::publisherIceRestart || !s->joinSnapshot().resumed || done->exchange(true)) return;
        s->drop();
    });
    dropSocket(t);
}

void dropDuringPublish(FaultMatrixE2E& t) {
    // The add-track request reaches the server, which drops the socket instead of answering.
    auto done = std::make_shared<std::atomic<bool>>(false);
    t.hooks->armRequest([done](const std::shared_ptr<SignalSession>& s, const SignalRequest& r) {
        if (!r.has_add_track() || done->exchange(true)) return false;
        s->drop();
        return true;
    });
    t.caughtPublish = t.alice->room->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone"));
}

void silence(FaultMatrixE2E& t) {
    auto session = t.aliceSession();
    ASSERT_TRUE(session);
    session->setSilent(true);
}

void failTransport(FaultMatrixE2E& t, pelorix::SignalTarget target) {
    // The server's end of one connection is gone for good, so the session cannot be resumed: the
    // server refuses resumes and the client rejoins.
    t.server->refuseUpgrades(isResume);
    auto session = t.aliceSession();
    ASSERT_TRUE(session && session->media());
    session->media()->closeConnection(target);
}

void switchNetworkDuringReconnect(FaultMatrixE2E& t) {
    // The resume hangs for a moment; the network path switches while the room is reconnecting.
    t.hooks->armUpgrade([](const UpgradeRequest& r) {
        return isResume(r) ? UpgradeDecision{3.0, std::nullopt, {}} : UpgradeDecision{};
    });
    dropSocket(t);
    ASSERT_TRUE(t.alice->recorder->waitFor("state:reconnecting<-connected", kWait));
    t.pathSource->setPath(wifiPath("wwan0"));
    // The engine heard of the switch while it was still reconnecting.
    ASSERT_TRUE(waitUntil([&] { return t.logs.contains("didSwitch path: "); }, kWait));
    EXPECT_TRUE(t.alice->room->connectionState().isReconnecting());
}

void refuseAll(FaultMatrixE2E& t) {
    t.server->refuseUpgrades([](const UpgradeRequest&) { return true; });
    dropSocket(t);
}

void refuseTwiceThenAccept(FaultMatrixE2E& t) {
    auto refused = std::make_shared<std::atomic<int>>(0);
    t.server->refuseUpgrades([refused](const UpgradeRequest& r) { return isResume(r) && refused->fetch_add(1) < 2; });
    dropSocket(t);
}

void restartServer(FaultMatrixE2E& t) {
    const auto port = t.server->port();
    t.server->stop();
    t.server.reset();
    t.startServer(port);
}

void publishWhileBobLeaves(FaultMatrixE2E& t) {
    const auto bobSid = t.bob->room->localParticipant()->sid();
    auto microphone = t.alice->room->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone"));
    auto leaving = t.bob->room->disconnect();
    ASSERT_EQ(failureOf(leaving, kWait), nullptr);
    auto published = failureOf(microphone, kWait);
    ASSERT_EQ(published, nullptr) << errorText(published);
    ASSERT_EQ(t.alice->room->localParticipant()->tracks().size(), 2u);
    EXPECT_TRUE(t.alice->recorder->waitFor("leave:" + bobSid, kWait));
    // Bob comes back and finds both of alice's publications.
    t.bob.reset();
    t.bob.emplace();
    t.bob->room->connect(t.server->url(), t.token("bob")).wait(kWait);
    ASSERT_TRUE(t.bobSees(microphone.wait(kWait)->sid()));
}

const std::string reconnecting = "reconnecting<-connected";
const std::string reconnected = "connected<-reconnecting";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrixE2E,
    ::testing::Values(
        Row{"SocketDroppedDuringJoin", dropDuringJoin, {"disconnected(networkError)<-connecting"}, Kept::nothingYet},
        Row{"SocketDroppedDuringIceRestart", dropDuringIceRestart, {reconnecting, reconnected}, Kept::publications, 20,
            true},
        Row{"SocketDroppedDuringPublish", dropDuringPublish, {reconnecting, reconnected}, Kept::publications},
        Row{"ServerSilent", silence, {reconnecting, reconnected}, Kept::publications, 10},
        Row{"PublisherIceFailure", [](FaultMatrixE2E& t) { failTransport(t, pelorix::PUBLISHER); },
            {reconnecting, reconnected}, Kept::rejoined},
        Row{"SubscriberIceFailure", [](FaultMatrixE2E& t) { failTransport(t, pelorix::SUBSCRIBER); },
            {reconnecting, reconnected}, Kept::rejoined},
        Row{"NetworkSwitchDuringReconnect", switchNetworkDuringReconnect, {reconnecting, reconnected},
            Kept::publications},
        Row{"AllAttemptsRefused", refuseAll, {reconnecting, "disconnected(networkError)<-reconnecting"},
            Kept::endedSession},
        Row{"SomeAttemptsRefusedThenAccepted", refuseTwiceThenAccept, {reconnecting, reconnected},
            Kept::publications},
        Row{"ServerRestarted", restartServer, {reconnecting, reconnected}, Kept::rejoined},
        Row{"PublishingWhileAnotherLeaves", publishWhileBobLeaves, {}, Kept::publications}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace pelorix::sdk
