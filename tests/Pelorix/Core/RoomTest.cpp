// The room without a server: construction, properties, the state observer, connection-state events,
// the clean-up with participants, the signalling handlers of the room's own fields, the transport
// waits and the package facade.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Pelorix.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/Clock.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::sdk {

// Reaches the room's private participant steps.
struct RoomTestAccess {
    static Promise<void> onParticipantDisconnect(Room& room, const std::string& sid) {
        return room.onParticipantDisconnect(sid);
    }
};

namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;

constexpr double kWait = 10.0;

// A shared log of what the fakes were asked to do, in order.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    void clear() {
        std::lock_guard lock(mutex);
        calls.clear();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class FakePublication final : public RemoteTrackPublication {
public:
    FakePublication(std::string sid, bool subscribed, std::shared_ptr<CallLog> log)
        : sid_(std::move(sid)), subscribed_(subscribed), log_(std::move(log)) {}
    std::string sid() const override { return sid_; }
    bool subscribed() const override { return subscribed_; }
    void resetTrackSettings() override { log_->add("resetTrackSettings:" + sid_); }

private:
    std::string sid_;
    bool subscribed_;
    std::shared_ptr<CallLog> log_;
};

class FakeVideoPublication final : public LocalTrackPublication {
public:
    FakeVideoPublication(std::string sid, std::shared_ptr<CallLog> log) : sid_(std::move(sid)), log_(std::move(log)) {}
    std::string sid() const override { return sid_; }
    bool subscribed() const override { return true; }
    Promise<void> suspend() override {
        log_->add("suspend:" + sid_);
        return failing ? Promise<void>::rejected(TrackError::state("cannot suspend")) : Promise<void>::fulfilled();
    }
    Promise<void> resume() override {
        log_->add("resume:" + sid_);
        return Promise<void>::fulfilled();
    }
    bool failing = false;

private:
    std::string sid_;
    std::shared_ptr<CallLog> log_;
};

template <class Base>
class FakeParticipant : public Base {
public:
    FakeParticipant(std::string sid, std::shared_ptr<CallLog> log) : sid_(std::move(sid)), log_(std::move(log)) {}
    std::string sid() const override { return sid_; }
    std::map<std::string, std::shared_ptr<TrackPublication>> tracks() const override { return tracks_; }
    Promise<void> cleanUp(bool notify) override {
        log_->add("cleanUp:" + sid_ + (notify ? ":notify" : ""));
        if (failCleanUp) return Promise<void>::rejected(TrackError::state("cannot clean up " + sid_));
        return cleanUpDone;
    }
    std::string description() const override { return "Fake(" + sid_ + ")"; }

    std::map<std::string, std::shared_ptr<TrackPublication>> tracks_;
    bool failCleanUp = false;
    Promise<void> cleanUpDone = Promise<void>::fulfilled();  // what the clean-up answers

protected:
    std::string sid_;
    std::shared_ptr<CallLog> log_;
};

class FakeRemoteParticipant final : public FakeParticipant<RemoteParticipant> {
    using FakeParticipant::FakeParticipant;
};

class FakeLocalParticipant final : public FakeParticipant<LocalParticipant> {
public:
    using FakeParticipant::FakeParticipant;
    std::vector<TrackPublishedResponse> publishedTracksInfo() const override {
        TrackPublishedResponse response;
        response.set_cid("cid-1");
        response.mutable_track()->set_sid("TR_local");
        return {response};
    }
    Promise<void> sendTrackSubscriptionPermissions() override {
        log_->add("sendTrackSubscriptionPermissions");
        return Promise<void>::fulfilled();
    }
    std::vector<std::shared_ptr<LocalTrackPublication>> localVideoTracks() const override { return videoTracks; }
    std::vector<std::shared_ptr<LocalTrackPublication>> videoTracks;
};

class RoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        room = Room::make(recorder);
        calls = std::make_shared<CallLog>();
    }

    void setConnectionState(ConnectionState state, std::optional<ReconnectMode> mode = std::nullopt) {
        room->engine()->state().mutate([&](Engine::State& s) {
            s.connectionState = state;
            s.reconnectMode = mode;
        });
    }

    // Lets the room's queue run its pending steps, one hop at a time, until `done` holds (bounded).
    bool hopUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 50; ++i) {
            if (done()) return true;
            Promise<void> hop;
            room->queue()->async([hop] { hop.fulfill(); });
            hop.wait(kWait);
        }
        return done();
    }

    // Lets the room's queue run the steps already chained on it (each step queues the next).
    void drainQueue() { hopUntil([] { return false; }); }

    // A local participant and two remote ones, with publications, in the room's state.
    void addParticipants() {
        local = std::make_shared<FakeLocalParticipant>("PA_local", calls);
        remoteA = std::make_shared<FakeRemoteParticipant>("PA_a", calls);
        remoteB = std::make_shared<FakeRemoteParticipant>("PA_b", calls);
        remoteA->tracks_["TR_1"] = std::make_shared<FakePublication>("TR_1", true, calls);
        remoteB->tracks_["TR_2"] = std::make_shared<FakePublication>("TR_2", false, calls);
        room->state().mutate([&](Room::State& s) {
            s.localParticipant = local;
            s.remoteParticipants[remoteA->sid()] = remoteA;
            s.remoteParticipants[remoteB->sid()] = remoteB;
        });
    }

    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room;
    std::shared_ptr<CallLog> calls;
    std::shared_ptr<FakeLocalParticipant> local;
    std::shared_ptr<FakeRemoteParticipant> remoteA;
    std::shared_ptr<FakeRemoteParticipant> remoteB;
};

// --- Construction and properties ----------------------------------------------------------------

TEST_F(RoomTest, NewRoomHasDefaultOptionsAndEmptyState) {
    auto options = room->roomOptions();
    EXPECT_EQ(options, RoomOptions());
    EXPECT_EQ(options.defaultScreenShareCaptureOptions().dimensions(), Dimensions(1920, 1080));
    EXPECT_EQ(options.defaultScreenShareCaptureOptions().fps(), 15);
    EXPECT_TRUE(options.defaultScreenShareCaptureOptions().showCursor());
    EXPECT_FALSE(options.defaultScreenShareCaptureOptions().useBroadcastExtension());
    EXPECT_TRUE(options.defaultVideoPublishOptions().simulcast());
    EXPECT_TRUE(options.defaultAudioPublishOptions().dtx());
    EXPECT_FALSE(options.adaptiveStream());
    EXPECT_FALSE(options.dynacast());
    EXPECT_TRUE(options.stopLocalTrackOnUnpublish());
    EXPECT_TRUE(options.suspendLocalVideoTracksInBackground());
    EXPECT_FALSE(options.reportStats());

    EXPECT_TRUE(room->connectionState().isDisconnected());
    EXPECT_FALSE(room->connectionState().reason().has_value());
    EXPECT_EQ(room->connectionStateBridged(), ConnectionStateBridged::disconnected);
    EXPECT_FALSE(room->sid() || room->name() || room->metadata() || room->serverVersion() || room->serverRegion());
    EXPECT_FALSE(room->url() || room->token());
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_TRUE(room->activeSpeakers().empty());
    EXPECT_FALSE(room->isRecording());
    EXPECT_EQ(room->description(), "Room(sid: nil, name: nil, serverVersion: nil, serverRegion: nil)");
    EXPECT_FALSE(room->localPublishedTracksInfo().has_value());
}

TEST_F(RoomTest, GivenOptionsAreKept) {
    RoomOptions options(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                        VideoPublishOptions(), AudioPublishOptions(), true, true);
    auto connectOptions = ConnectOptions(false, nullptr);
    auto other = Room::make(nullptr, connectOptions, options);
    EXPECT_EQ(other->roomOptions(), options);
    EXPECT_EQ(other->engine()->state().get(&Engine::State::connectOptions), connectOptions);
}

TEST_F(RoomTest, BridgedConnectionStateFollowsTheCaseOnly) {
    struct Case {
        ConnectionState state;
        ConnectionStateBridged bridged;
    };
    const Case cases[] = {
        {ConnectionState::connecting(), ConnectionStateBridged::connecting},
        {ConnectionState::reconnecting(), ConnectionStateBridged::reconnecting},
        {ConnectionState::connected(), ConnectionStateBridged::connected},
        {ConnectionState::disconnected(DisconnectReason::Kind::user), ConnectionStateBridged::disconnected},
        {ConnectionState::disconnected(DisconnectReason::networkError(nullptr)), ConnectionStateBridged::disconnected},
        {ConnectionState::disconnected(), ConnectionStateBridged::disconnected},
    };
    for (const auto& c : cases) {
        setConnectionState(c.state);
        EXPECT_EQ(room->connectionStateBridged(), c.bridged) << c.state.id();
    }
}

TEST_F(RoomTest, DescriptionShowsTheJoinedRoom) {
    JoinResponse join;
    join.mutable_room()->set_sid("RM_1");
    join.mutable_room()->set_name("demo");
    join.set_server_version("1.5.0");
    join.set_server_region("local");
    room->signalClient(*room->engine()->signalClient(), join);
    EXPECT_EQ(room->description(), "Room(sid: RM_1, name: demo, serverVersion: 1.5.0, serverRegion: local)");
}

// --- Observers ----------------------------------------------------------------------------------

TEST_F(RoomTest, ObserverAddedTwiceHearsOnceAndReleasedObserverIsSkipped) {
    room->add(recorder);
    auto released = std::make_shared<RecordingRoomDelegate>();
    room->addBridged(released);
    released.reset();
    setConnectionState(ConnectionState::connecting());
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"bridged:1<-0", "state:connecting<-disconnected(nil)"}));
}

TEST_F(RoomTest, RemovedObserverHearsNothing) {
    auto other = std::make_shared<RecordingRoomDelegate>();
    room->add(other);
    room->remove(other);
    setConnectionState(ConnectionState::connecting());
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_FALSE(recorder->events().empty());
    EXPECT_TRUE(other->events().empty());
}

// --- Connection-state events --------------------------------------------------------------------

TEST_F(RoomTest, EachChangeOfCaseRaisesBridgedThenFullEvent) {
    setConnectionState(ConnectionState::connecting());
    setConnectionState(ConnectionState::connected());
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    setConnectionState(ConnectionState::connected(), ReconnectMode::quick);
    setConnectionState(ConnectionState::disconnected(DisconnectReason::Kind::user));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{
                                      "bridged:1<-0", "state:connecting<-disconnected(nil)",
                                      "bridged:3<-1", "state:connected<-connecting",
                                      "bridged:2<-3", "state:reconnecting<-connected",
                                      "bridged:3<-2", "state:connected<-reconnecting",
                                      "bridged:0<-3", "state:disconnected(user)<-connected",
                                  }));
}

TEST_F(RoomTest, WritesThatKeepTheCaseRaiseNothing) {
    setConnectionState(ConnectionState::disconnected(DisconnectReason::Kind::user));
    setConnectionState(ConnectionState::disconnected(DisconnectReason::Kind::serverShutdown));
    room->engine()->state().mutate([](Engine::State& s) { s.nextPreferredReconnectMode = ReconnectMode::full; });
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(RoomTest, EnteringConnectedSendsPermissionsAndQuickReconnectResetsTrackSettingsFirst) {
    addParticipants();
    setConnectionState(ConnectionState::connecting());
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->waitFor("state:connected<-connecting"));
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"sendTrackSubscriptionPermissions"}));

    calls->clear();
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    setConnectionState(ConnectionState::connected(), ReconnectMode::quick);
    ASSERT_TRUE(recorder->waitFor("state:connected<-reconnecting"));
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"resetTrackSettings:TR_1", "resetTrackSettings:TR_2",
                                                           "sendTrackSubscriptionPermissions"}));
}

TEST_F(RoomTest, FullReconnectCleansParticipantsUpOnce) {
    addParticipants();
    setConnectionState(ConnectionState::connected());
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::full);
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::full);
    ASSERT_TRUE(recorder->flush(*room));
    // The participants' clean-up finishes on the room's queue, a few steps after the handler.
    ASSERT_TRUE(hopUntil([&] { return room->localParticipant() == nullptr; }));
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    auto log = calls->snapshot();
    EXPECT_EQ(std::count(log.begin(), log.end(), "cleanUp:PA_local:notify"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "cleanUp:PA_a:notify"), 1);
}

// --- Room state observer ------------------------------------------------------------------------

TEST_F(RoomTest, MetadataEventsWhileConnected) {
    struct Step {
        std::optional<std::string> metadata;
        std::vector<std::string> expected;  // events raised by this write
    };
    const Step steps[] = {
        {std::string(""), {}},                  // none -> empty: no change
        {std::string("topic"), {"metadata:topic"}},
        {std::string("topic"), {}},             // same text again
        {std::nullopt, {}},                     // to none: never raised
        {std::string("again"), {"metadata:again"}},
    };
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->flush(*room));
    recorder->clear();
    for (const auto& step : steps) {
        room->state().mutate([&](Room::State& s) { s.metadata = step.metadata; });
        ASSERT_TRUE(recorder->flush(*room));
        EXPECT_EQ(recorder->events(), step.expected) << step.metadata.value_or("nil");
        recorder->clear();
    }
}

TEST_F(RoomTest, RecordingTogglesRaiseTwoEventsInOrder) {
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->flush(*room));
    recorder->clear();
    room->state().mutate([](Room::State& s) { s.isRecording = true; });
    room->state().mutate([](Room::State& s) { s.isRecording = false; });
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"recording:true", "recording:false"}));
}

TEST_F(RoomTest, ChangesWhileNotConnectedAreDroppedForGood) {
    setConnectionState(ConnectionState::connecting());
    JoinResponse join;
    join.mutable_room()->set_metadata("from join");
    join.mutable_room()->set_active_recording(true);
    room->signalClient(*room->engine()->signalClient(), join);
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->flush(*room));
    for (const auto& e : recorder->events()) EXPECT_TRUE(e.rfind("state:", 0) == 0 || e.rfind("bridged:", 0) == 0) << e;
    EXPECT_EQ(room->metadata(), "from join");
    EXPECT_TRUE(room->isRecording());
}

// --- Signalling handlers of the room's own fields -----------------------------------------------

TEST_F(RoomTest, JoinResponseWithoutRoomGivesEmptyTextsAndNoRegion) {
    JoinResponse join;
    join.set_server_version("");
    EXPECT_TRUE(room->signalClient(*room->engine()->signalClient(), join));
    EXPECT_EQ(room->sid(), "");
    EXPECT_EQ(room->name(), "");
    EXPECT_EQ(room->metadata(), "");
    EXPECT_EQ(room->serverVersion(), "");
    EXPECT_FALSE(room->serverRegion().has_value());
    EXPECT_FALSE(room->isRecording());
}

TEST_F(RoomTest, RoomUpdateWritesMetadataAndRecording) {
    setConnectionState(ConnectionState::connected());
    pelorix::Room update;
    update.set_metadata("new");
    update.set_active_recording(true);
    EXPECT_TRUE(room->signalClient(*room->engine()->signalClient(), update));
    ASSERT_TRUE(recorder->waitFor("recording:true"));
    EXPECT_EQ(room->metadata(), "new");
    auto events = recorder->events();
    EXPECT_LT(std::find(events.begin(), events.end(), "metadata:new"), std::find(events.begin(), events.end(), "recording:true"));
}

TEST_F(RoomTest, LeaveThatAllowsReconnectAsksForAFullOne) {
    setConnectionState(ConnectionState::connected());
    EXPECT_TRUE(room->signalClientDidReceiveLeave(*room->engine()->signalClient(), true, pelorix::SERVER_SHUTDOWN));
    EXPECT_EQ(room->engine()->state().get(&Engine::State::nextPreferredReconnectMode), ReconnectMode::full);
    EXPECT_TRUE(room->connectionState().isConnected());
}

TEST_F(RoomTest, LeaveWithoutReconnectCleansUpWithTheMappedReason) {
    struct Case {
        pelorix::DisconnectReason wire;
        DisconnectReason::Kind expected;
    };
    const Case cases[] = {
        {pelorix::CLIENT_INITIATED, DisconnectReason::Kind::user},
        {pelorix::ROOM_DELETED, DisconnectReason::Kind::roomDeleted},
        {static_cast<pelorix::DisconnectReason>(42), DisconnectReason::Kind::unknown},
    };
    for (const auto& c : cases) {
        setConnectionState(ConnectionState::connected());
        room->signalClientDidReceiveLeave(*room->engine()->signalClient(), false, c.wire);
        auto state = room->connectionState();
        ASSERT_TRUE(state.isDisconnected());
        ASSERT_TRUE(state.reason().has_value());
        EXPECT_EQ(state.reason()->kind(), c.expected) << static_cast<int>(c.wire);
    }
}

// --- Data ---------------------------------------------------------------------------------------

TEST_F(RoomTest, UserDataReachesObserversOnlyWhileConnected) {
    addParticipants();
    UserPacket fromKnown;
    fromKnown.set_participant_sid("PA_a");
    fromKnown.set_payload("one");
    UserPacket fromStranger;
    fromStranger.set_participant_sid("PA_nobody");
    fromStranger.set_payload("two");
    UserPacket whileReconnecting;
    whileReconnecting.set_participant_sid("PA_a");
    whileReconnecting.set_payload("three");

    setConnectionState(ConnectionState::connected());
    room->engineDidReceive(*room->engine(), fromKnown);
    room->engineDidReceive(*room->engine(), fromStranger);
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    room->engineDidReceive(*room->engine(), whileReconnecting);
    ASSERT_TRUE(recorder->flush(*room));
    auto events = recorder->events();
    std::vector<std::string> data;
    std::copy_if(events.begin(), events.end(), std::back_inserter(data), [](const auto& e) { return e.rfind("data:", 0) == 0; });
    EXPECT_EQ(data, (std::vector<std::string>{"data:participant:one", "data:nil:two"}));
}

// --- Connect, disconnect and clean-up -----------------------------------------------------------

TEST_F(RoomTest, DisconnectWhileDisconnectedResolvesAtOnceAndRaisesNothing) {
    auto promise = room->disconnect();
    EXPECT_TRUE(promise.isFulfilled());
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(RoomTest, ConnectWithALocalParticipantIsRefusedAndChangesNothing) {
    LogCapture logs(LogLevel::warning);
    addParticipants();
    RoomOptions different(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                          VideoPublishOptions(), AudioPublishOptions(), true);
    auto promise = room->connect("ws://127.0.0.1:1", "token", std::nullopt, different);
    try {
        promise.wait(kWait);
        FAIL() << "connect succeeded";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::state);
        EXPECT_EQ(e.message(), "localParticipant is not nil");
    }
    EXPECT_TRUE(logs.contains("localParticipant is not nil"));
    EXPECT_EQ(room->roomOptions(), RoomOptions());
    EXPECT_EQ(room->localParticipant(), local);
    EXPECT_TRUE(room->connectionState().isDisconnected());
}

TEST_F(RoomTest, DisconnectResolvesOnlyOnceTheCleanUpHasFinished) {
    addParticipants();
    Promise<void> participantDone;
    remoteA->cleanUpDone = participantDone;
    setConnectionState(ConnectionState::connected());
    auto disconnected = room->disconnect();
    auto cleanUps = [&] {
        auto log = calls->snapshot();
        return std::count_if(log.begin(), log.end(), [](const std::string& c) { return c.rfind("cleanUp:", 0) == 0; });
    };
    ASSERT_TRUE(testing::waitUntil([&] { return cleanUps() == 3; }));  // every participant asked
    EXPECT_TRUE(disconnected.isPending());
    participantDone.fulfill();
    disconnected.wait(kWait);
    // Nothing of the clean-up is left to run: the room is empty the moment the caller resumes.
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
}

TEST_F(RoomTest, DisconnectWithoutSignallingLogsTheLeaveFailureAndStillCleansUp) {
    LogCapture logs(LogLevel::debug);
    setConnectionState(ConnectionState::connected());
    // appWillTerminate() is a disconnect that nobody waits for.
    room->appWillTerminate();
    ASSERT_TRUE(recorder->waitFor("state:disconnected(user)<-connected"));
    EXPECT_TRUE(logs.contains("Failed to send leave, error: "));
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
}

TEST_F(RoomTest, FailedConnectKeepsNewRoomOptionsAndEndsWithNetworkError) {
    RoomOptions different(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                          VideoPublishOptions(), AudioPublishOptions(), true);
    // Nothing listens on port 1 of loopback: the socket and the validate request are refused.
    EXPECT_ANY_THROW(room->connect("ws://127.0.0.1:1", "token", std::nullopt, different).wait(kWait));
    EXPECT_EQ(room->roomOptions(), different);
    auto state = room->connectionState();
    ASSERT_TRUE(state.isDisconnected());
    ASSERT_TRUE(state.reason().has_value());
    EXPECT_EQ(state.reason()->kind(), DisconnectReason::Kind::networkError);
    ASSERT_TRUE(recorder->waitFor("state:disconnected(networkError)<-connecting"));
}

// Awaits the room's connect and reports where it resumed and what it threw.
Promise<std::string> awaitConnect(std::shared_ptr<Room> room) {
    try {
        co_await room->connectAwaitable("ws://127.0.0.1:1", "token");
        co_return std::string("connected");
    } catch (const PelorixError& e) {
        co_return std::string(room->queue()->isCurrent() ? "on room queue: " : "elsewhere: ") + e.what();
    }
}

TEST_F(RoomTest, AwaitableConnectThrowsTheErrorOnTheRoomsQueue) {
    addParticipants();
    EXPECT_EQ(awaitConnect(room).wait(kWait), "on room queue: EngineError.state localParticipant is not nil");
}

TEST_F(RoomTest, CleanUpDropsParticipantsLocalFirstAndResetsStateButOptions) {
    RoomOptions options(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                        VideoPublishOptions(), AudioPublishOptions(), true);
    room->state().mutate([&](Room::State& s) {
        s.options = options;
        s.sid = "RM_1";
        s.metadata = "m";
        s.isRecording = true;
    });
    addParticipants();
    room->cleanUp(DisconnectReason::Kind::user, false).wait(kWait);

    auto log = calls->snapshot();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "cleanUp:PA_local:notify");
    EXPECT_EQ((std::vector<std::string>(log.begin() + 1, log.end())),
              (std::vector<std::string>{"cleanUp:PA_a:notify", "cleanUp:PA_b:notify"}));
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_FALSE(room->sid() || room->metadata());
    EXPECT_FALSE(room->isRecording());
    EXPECT_EQ(room->roomOptions(), options);
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
}

TEST_F(RoomTest, FailingParticipantCleanUpFailsTheCleanUpAndKeepsTheState) {
    LogCapture logs(LogLevel::error);
    addParticipants();
    remoteB->failCleanUp = true;
    room->state().mutate([](Room::State& s) { s.sid = "RM_1"; });
    auto promise = room->cleanUp(std::nullopt, false);
    EXPECT_THROW(promise.wait(kWait), TrackError);
    EXPECT_EQ(room->sid(), "RM_1");
    EXPECT_NE(room->localParticipant(), nullptr);
    EXPECT_TRUE(logs.contains("Room cleanUp failed with error: TrackError.state cannot clean up PA_b"));
}

TEST_F(RoomTest, FullReconnectCleanUpKeepsSessionFactsButDropsParticipants) {
    addParticipants();
    room->engine()->state().mutate([](Engine::State& s) {
        s.url = "ws://127.0.0.1:1";
        s.token = "secret";
        s.reconnectMode = ReconnectMode::full;
        s.connectionState = ConnectionState::reconnecting();
        s.hasPublished = true;
    });
    room->cleanUp(std::nullopt, true).wait(kWait);
    auto state = room->engine()->state().readCopy();
    EXPECT_EQ(state.url, "ws://127.0.0.1:1");
    EXPECT_EQ(state.token, "secret");
    EXPECT_EQ(state.reconnectMode, ReconnectMode::full);
    EXPECT_TRUE(state.connectionState.isReconnecting());
    EXPECT_FALSE(state.hasPublished);
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
}

TEST_F(RoomTest, ParticipantDisconnectRemovesThenCleansUpOrNamesTheMissingSid) {
    addParticipants();
    RoomTestAccess::onParticipantDisconnect(*room, "PA_a").wait(kWait);
    EXPECT_EQ(room->remoteParticipants().count("PA_a"), 0u);
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"cleanUp:PA_a:notify"}));
    try {
        RoomTestAccess::onParticipantDisconnect(*room, "PA_a").wait(kWait);
        FAIL() << "second removal succeeded";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.message(), "Participant not found for PA_a");
    }
}

TEST_F(RoomTest, EngineReadsOptionsPublishedTracksAndRemotePublications) {
    addParticipants();
    auto published = room->localPublishedTracksInfo();
    ASSERT_TRUE(published.has_value());
    ASSERT_EQ(published->size(), 1u);
    EXPECT_EQ((*published)[0].track().sid(), "TR_local");
    auto remote = room->remotePublications();
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_EQ(remote[0].sid, "TR_1");
    EXPECT_TRUE(remote[0].subscribed);
    EXPECT_EQ(remote[1].sid, "TR_2");
    EXPECT_FALSE(remote[1].subscribed);
}

// --- Transport waits ----------------------------------------------------------------------------

TEST_F(RoomTest, TransportWaitsTimeOutAfterTenSeconds) {
    platform::dispatch::ScopedManualClock clock;
    struct Case {
        std::function<Promise<void>(Room&)> wait;
        std::string message;
    };
    const Case cases[] = {
        {[](Room& r) { return r.waitForPrimaryTransportConnect(); }, "primary transport didn't connect"},
        {[](Room& r) { return r.waitForPublisherTransportConnect(); }, "publisher transport didn't connect"},
    };
    for (const auto& c : cases) {
        auto promise = c.wait(*room);
        clock.advance(9.9);
        EXPECT_TRUE(promise.isPending()) << c.message;
        clock.advance(0.2);
        try {
            promise.wait(kWait);
            FAIL() << c.message;
        } catch (const TransportError& e) {
            EXPECT_EQ(e.kind(), TransportError::Kind::timedOut);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(RoomTest, TransportWaitResolvesAtOnceWhenConnectedAndFailsOnCleanUp) {
    room->engine()->state().mutate([](Engine::State& s) { s.primaryTransportConnectedCompleter.set(); });
    EXPECT_NO_THROW(room->waitForPrimaryTransportConnect().wait(kWait));

    auto pending = room->waitForPublisherTransportConnect();
    room->cleanUp(std::nullopt, false);
    try {
        pending.wait(kWait);
        FAIL() << "the wait survived the clean-up";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "resetting pending promise");
    }
}

// --- Application life cycle ---------------------------------------------------------------------

class RoomAppStateTest : public RoomTest {
protected:
    // The local participant with two video publications; `suspendInBackground` sets the option.
    void withVideo(bool suspendInBackground) {
        room->state().mutate([&](Room::State& s) {
            s.options = RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                                    VideoPublishOptions(), AudioPublishOptions(), false, false, true,
                                    suspendInBackground);
        });
        addParticipants();
        first = std::make_shared<FakeVideoPublication>("TR_v1", calls);
        second = std::make_shared<FakeVideoPublication>("TR_v2", calls);
        local->videoTracks = {first, second};
    }
    std::shared_ptr<FakeVideoPublication> first;
    std::shared_ptr<FakeVideoPublication> second;
};

TEST_F(RoomAppStateTest, BackgroundSuspendsEveryVideoPublicationAndLogsOnceAllDid) {
    LogCapture logs(LogLevel::debug);
    withVideo(true);
    room->appDidEnterBackground();
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"suspend:TR_v1", "suspend:TR_v2"}));
    ASSERT_TRUE(hopUntil([&] { return logs.contains("suspended all video tracks"); }));

    room->appWillEnterForeground();
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"suspend:TR_v1", "suspend:TR_v2", "resume:TR_v1",
                                                           "resume:TR_v2"}));
    ASSERT_TRUE(hopUntil([&] { return logs.contains("resumed all video tracks"); }));
}

TEST_F(RoomAppStateTest, BackgroundWithTheOptionOffSuspendsNothingButForegroundStillResumes) {
    withVideo(false);
    room->appDidEnterBackground();
    EXPECT_TRUE(calls->snapshot().empty());
    room->appWillEnterForeground();
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"resume:TR_v1", "resume:TR_v2"}));
}

TEST_F(RoomAppStateTest, AFailedSuspensionEndsTheWaitWithoutTheLogLine) {
    LogCapture logs(LogLevel::debug);
    withVideo(true);
    second->failing = true;
    room->appDidEnterBackground();
    drainQueue();
    EXPECT_FALSE(logs.contains("suspended all video tracks"));
}

TEST_F(RoomAppStateTest, WithoutALocalParticipantNothingHappens) {
    LogCapture logs(LogLevel::debug);
    room->appDidEnterBackground();
    room->appWillEnterForeground();
    drainQueue();
    EXPECT_FALSE(logs.contains("video tracks"));
}

// --- Package facade -----------------------------------------------------------------------------

TEST(PelorixFacadeTest, VersionIsTheWireVersion) {
    EXPECT_EQ(Pelorix::version, "1.0.9");
    EXPECT_EQ(Pelorix::sdkVersion(), "1.0.9");
}

TEST(PelorixFacadeTest, ProtocolVersionEightOrHigherConnectsWithSevenWithoutPublishOnly) {
    struct Case {
        ProtocolVersion given;
        ProtocolVersion used;
        bool keepsPublishOnly;
    };
    const Case cases[] = {
        {ProtocolVersion::v8, ProtocolVersion::v7, false},
        {ProtocolVersion::v7, ProtocolVersion::v7, true},
        {ProtocolVersion::v2, ProtocolVersion::v2, true},
    };
    for (const auto& c : cases) {
        ConnectOptions given(false, nullptr, std::string("publisher-1"), c.given);
        auto used = Pelorix::facadeConnectOptions(given);
        EXPECT_EQ(used.protocolVersion(), c.used);
        EXPECT_EQ(used.autoSubscribe(), false);
        EXPECT_EQ(used.rtcConfiguration(), given.rtcConfiguration());
        EXPECT_EQ(used.publishOnlyMode().has_value(), c.keepsPublishOnly);
        EXPECT_EQ(given.protocolVersion(), c.given);
        EXPECT_EQ(given.publishOnlyMode(), "publisher-1");
    }
}

TEST(PelorixFacadeTest, AudioSessionHookStartsAbsentAndKeepsTheLastValue) {
    EXPECT_FALSE(Pelorix::onShouldConfigureAudioSession());
    std::vector<std::pair<AudioManager::TrackState, AudioManager::TrackState>> seen;
    Pelorix::setOnShouldConfigureAudioSession(
        [&](AudioManager::TrackState n, AudioManager::TrackState o) { seen.emplace_back(n, o); });
    auto hook = Pelorix::onShouldConfigureAudioSession();
    ASSERT_TRUE(hook);
    hook(AudioManager::TrackState::localOnly, AudioManager::TrackState::none);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, AudioManager::TrackState::localOnly);
    Pelorix::setOnShouldConfigureAudioSession(nullptr);
    EXPECT_FALSE(Pelorix::onShouldConfigureAudioSession());
}

}  // namespace
}  // namespace pelorix::sdk
