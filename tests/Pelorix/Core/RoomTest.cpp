// The room without a server: construction, properties, the state observer, connection-state events,
// the clean-up with participants, the signalling handlers of the room's own fields, the transport
// waits and the package facade.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Pelorix.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/Clock.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::sdk {

// Reaches the room's private participant steps.
struct RoomTestAccess {
    // Hands back the room's own promise, so a test can wait until the participant's clean-up has
    // ended, or catch the EngineError that a sid the room does not hold gives.
    static Promise<void> onParticipantDisconnect(Room& room, const std::string& sid) {
        return room.onParticipantDisconnect(sid);
    }
};

namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;

// In seconds. It bounds the waits on promises and hopUntil(). A wait that succeeds ends as soon as
// its condition holds, so a long bound costs time only in a test that is failing anyway.
constexpr double kWait = 10.0;

// A shared log of what the recording tracks were asked to do, in order.
struct CallLog {
    // Guards `calls`: the tracks of one test share this log, and their methods may run on other
    // queues than the test's thread.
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
    // Returns a copy made under the lock, so a test compares a fixed list even if a track adds a
    // call meanwhile.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A local video track without capture that records its mute chain; `failing` makes mute and stop
// fail (a stop that fails makes its participant's clean-up fail).
class RecordingLocalTrack final : public Track, public LocalTrack {
public:
    // The media track is null, so nothing is captured or sent. The log is shared by the test's
    // tracks, which puts their calls into one sequence and lets a test check the order between two
    // tracks.
    RecordingLocalTrack(std::string name, std::shared_ptr<CallLog> log)
        : Track(std::move(name), Kind::video, Source::camera, nullptr), log_(std::move(log)) {}
    std::optional<PublishOptions> publishOptions() const override { return std::nullopt; }
    // The call is logged before the failure is looked at, so a refused mute shows in the log too.
    // A refused mute returns before set(), which leaves the track's mute state as it was.
    Promise<void> mute() override {
        log_->add("mute:" + name());
        if (failing) return Promise<void>::rejected(TrackError::state("cannot mute " + name()));
        set(true, false, false);
        return Promise<void>::fulfilled();
    }
    // Does not look at `failing`: a track whose mute is refused can still be unmuted.
    Promise<void> unmute() override {
        log_->add("unmute:" + name());
        set(false, false, false);
        return Promise<void>::fulfilled();
    }
    // `failing` is looked at before `heldStop`, so a track with both set fails at once. A held
    // stop goes on from a global queue once the promise is fulfilled, and it uses this track then,
    // so the test keeps its own reference to the track until after the release. Stops are not
    // written to the call log, which therefore holds just mutes and unmutes.
    Promise<bool> stop() override {
        if (failing) return Promise<bool>::rejected(TrackError::state("cannot clean up " + name()));
        if (heldStop) {
            return heldStop->then(platform::dispatch::DispatchQueue::global(), [this] { return Track::stop(); });
        }
        return Track::stop();
    }
    // Atomic because a test switches it from its own thread while the clean-up reads it from a
    // queue. A test may set it back to false to let a later stop succeed.
    std::atomic<bool> failing = false;
    // Set before the track is stopped: the stop finishes only once this is fulfilled.
    std::optional<Promise<void>> heldStop;

private:
    std::shared_ptr<CallLog> log_;
};

// The name is made from the sid: "TR_1" gets "TR_1-name". The type is video unless the caller says
// otherwise, as the statistics test does for its audio publication.
TrackInfo trackInfo(const std::string& sid, TrackType type = VIDEO) {
    TrackInfo info;
    info.set_sid(sid);
    info.set_type(type);
    info.set_name(sid + "-name");
    return info;
}

// "PA_a" gets the identity "PA_a-identity". The state is left unset, so the entry reads as a
// listing; a test that wants a departure sets DISCONNECTED on the result itself.
ParticipantInfo participantInfo(const std::string& sid, std::vector<TrackInfo> tracks = {}) {
    ParticipantInfo info;
    info.set_sid(sid);
    info.set_identity(sid + "-identity");
    for (auto& track : tracks) *info.add_tracks() = std::move(track);
    return info;
}

// Drives a room by calling its delegates and writing its engine's state directly, with no server
// behind it. The fixture keeps its own references to the participants, so a test can still look
// into them after the room has dropped them, for example to see that their track lists were
// emptied.
class RoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        room = Room::make(recorder);
        calls = std::make_shared<CallLog>();
    }
    // The participants' steps still queued (clean-ups, their events) finish before the process
    // moves on, so none runs while the process is shutting down.
    void TearDown() override { platform::dispatch::DispatchQueue::waitUntilIdle(10); }

    // Writes the case and the mode in one mutation, so an observer of the state sees them change
    // together. A call without a mode clears the earlier one: to stay in a quick reconnect, the
    // write that enters connected has to name the mode again.
    void setConnectionState(ConnectionState state, std::optional<ReconnectMode> mode = std::nullopt) {
        RoomInternals::engine(*room)->state().mutate([&](Engine::State& s) {
            s.connectionState = state;
            s.reconnectMode = mode;
        });
    }

    // Lets the room's queue run its pending steps, one hop at a time, until `done` holds. Bounded by
    // time, not by hops: some steps run on other queues (a participant's, a track's), which a loaded
    // machine may leave waiting for longer than any fixed number of hops on the room's queue.
    bool hopUntil(const std::function<bool()>& done) {
        // Taken from the steady clock, so neither a change of the system time nor a manual
        // dispatch clock moves the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
        while (!done()) {
            // Asks once more at the deadline, so a condition that came true between the loop's
            // check and the reading of the clock still counts as reached.
            if (std::chrono::steady_clock::now() > deadline) return done();
            hop();
        }
        return true;
    }

    // Puts a marker behind what is already on the room's queue and waits for it. Steps that those
    // steps queue in turn land behind the marker, which is why longer chains need several hops.
    // The caller must not be on the room's queue, as it blocks until that queue gets to the
    // marker.
    void hop() {
        Promise<void> hop;
        RoomInternals::queue(*room)->async([hop] { hop.fulfill(); });
        hop.wait(kWait);
    }

    // A join response with the local participant and two remote ones, each remote with one
    // publication (TR_1 of PA_a, TR_2 of PA_b).
    void addParticipants() {
        // The handler is called on the test's thread and has filled the room by the time it
        // returns, so the participants can be read straight after it; at() throws if one is
        // missing. The response carries no room message, so the room's sid, name and metadata
        // become empty texts.
        JoinResponse join;
        *join.mutable_participant() = participantInfo("PA_local");
        *join.add_other_participants() = participantInfo("PA_a", {trackInfo("TR_1")});
        *join.add_other_participants() = participantInfo("PA_b", {trackInfo("TR_2")});
        RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), join);
        local = room->localParticipant();
        remoteA = room->remoteParticipants().at("PA_a");
        remoteB = room->remoteParticipants().at("PA_b");
    }

    // Files a local video publication with a recording track under the local participant.
    std::shared_ptr<RecordingLocalTrack> addLocalVideo(const std::string& sid) {
        // The track takes the publication's sid as its name, so the call log ("mute:TR_v1") and
        // the errors ("cannot clean up TR_stubborn") tell which publication they belong to. Needs
        // addParticipants() first, which sets `local`.
        auto track = std::make_shared<RecordingLocalTrack>(sid, calls);
        local->addTrack(LocalTrackPublication::make(trackInfo(sid), track, local));
        return track;
    }

    std::vector<std::string> leaves() { return recorder->eventsStartingWith("leave:"); }

    // Made with the fixture, before SetUp() hands it to the room, and held for the whole test: the
    // room skips an observer that has been released.
    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room;
    std::shared_ptr<CallLog> calls;
    // These three are null until addParticipants() has run. They are not reset when the room drops
    // its participants.
    std::shared_ptr<LocalParticipant> local;
    std::shared_ptr<RemoteParticipant> remoteA;
    std::shared_ptr<RemoteParticipant> remoteB;
};

// --- Construction and properties ----------------------------------------------------------------

TEST_F(RoomTest, NewRoomHasDefaultOptionsAndEmptyState) {
    auto options = RoomInternals::engineRoom(*room).roomOptions();
    EXPECT_EQ(options, RoomOptions());
    // The comparison with RoomOptions() above would still hold if a default changed, so the
    // defaults are pinned one by one here.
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
    // A room that was not connected yet has no reason, unlike one that was disconnected, where the
    // reason tells why.
    EXPECT_FALSE(room->connectionState().reason().has_value());
    EXPECT_EQ(room->connectionStateBridged(), ConnectionStateBridged::disconnected);
    // Each of these is unset, not an empty text. The difference matters because a join response
    // without a room leaves empty texts behind.
    EXPECT_FALSE(room->sid() || room->name() || room->metadata() || room->serverVersion() || room->serverRegion());
    EXPECT_FALSE(room->url() || room->token());
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_TRUE(room->activeSpeakers().empty());
    EXPECT_FALSE(room->isRecording());
    EXPECT_EQ(room->description(), "Room(sid: nil, name: nil, serverVersion: nil, serverRegion: nil)");
    // Without a local participant there is no list at all; an empty list would mean a participant
    // that publishes nothing.
    EXPECT_FALSE(RoomInternals::engineRoom(*room).localPublishedTracksInfo().has_value());
}

TEST_F(RoomTest, GivenOptionsAreKept) {
    // The two flags at the end make these options differ from a default RoomOptions, so the
    // equality below cannot hold for a room that ignored what it was given.
    RoomOptions options(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                        VideoPublishOptions(), AudioPublishOptions(), true, true);
    auto connectOptions = ConnectOptions(false, nullptr);
    // The two kinds of options end up in different places: the room options in the room's state,
    // the connect options in the engine's. A room can also be made without an observer.
    auto other = Room::make(nullptr, connectOptions, options);
    EXPECT_EQ(RoomInternals::engineRoom(*other).roomOptions(), options);
    EXPECT_EQ(RoomInternals::engine(*other)->state().get(&Engine::State::connectOptions), connectOptions);
}

TEST_F(RoomTest, BridgedConnectionStateFollowsTheCaseOnly) {
    struct Case {
        ConnectionState state;
        ConnectionStateBridged bridged;
    };
    // The disconnected case comes with a reason of two kinds and without one, and gives the same
    // bridged value each time: the bridged form has no place for the reason.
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

// The join response alone fills the description. The sid and name come from its room message, the
// version and region from the response itself, and the connection state is still disconnected
// here.
TEST_F(RoomTest, DescriptionShowsTheJoinedRoom) {
    JoinResponse join;
    join.mutable_room()->set_sid("RM_1");
    join.mutable_room()->set_name("demo");
    join.set_server_version("1.5.0");
    join.set_server_region("local");
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), join);
    EXPECT_EQ(room->description(), "Room(sid: RM_1, name: demo, serverVersion: 1.5.0, serverRegion: local)");
}

// --- Observers ----------------------------------------------------------------------------------

TEST_F(RoomTest, ObserverAddedTwiceHearsOnceAndReleasedObserverIsSkipped) {
    // The recorder was already given to Room::make(). If this second add counted, each event in
    // the exact list below would appear twice.
    room->add(recorder);
    auto released = std::make_shared<RecordingRoomDelegate>();
    room->addBridged(released);
    // Drops the test's one reference before the event is raised. The recorder must still get its
    // events although another entry in the list of observers has gone.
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
    // Shows that the change did raise events, without which the silence of the removed observer
    // would prove nothing.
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
    // The bridged events carry numbers, new before old: 0 disconnected, 1 connecting, 2
    // reconnecting, 3 connected. So the first write gives "1<-0" and the quick reconnect "2<-3"
    // and then "3<-2". Five changes give ten events, and the bridged one leads in each pair.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{
                                      "bridged:1<-0", "state:connecting<-disconnected(nil)",
                                      "bridged:3<-1", "state:connected<-connecting",
                                      "bridged:2<-3", "state:reconnecting<-connected",
                                      "bridged:3<-2", "state:connected<-reconnecting",
                                      "bridged:0<-3", "state:disconnected(user)<-connected",
                                  }));
}

TEST_F(RoomTest, WritesThatKeepTheCaseRaiseNothing) {
    // The room starts disconnected without a reason. The first write only adds a reason, the
    // second swaps it for another, and the third touches a field next to the connection state, so
    // the case is the same throughout.
    setConnectionState(ConnectionState::disconnected(DisconnectReason::Kind::user));
    setConnectionState(ConnectionState::disconnected(DisconnectReason::Kind::serverShutdown));
    RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.nextPreferredReconnectMode = ReconnectMode::full; });
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(RoomTest, EnteringConnectedSendsPermissionsAndQuickReconnectResetsTrackSettingsFirst) {
    // The signalling client has no socket here: each permission send fails and is logged, which
    // shows that it was attempted.
    LogCapture logs(LogLevel::error);
    // The publications have to exist before the reconnect, since their receive settings are what
    // the test watches.
    addParticipants();
    auto settingsEnabled = [&](const std::shared_ptr<RemoteParticipant>& p, const std::string& sid) {
        return p->getTrackPublication(sid)->trackSettings().enabled;
    };
    setConnectionState(ConnectionState::connecting());
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->waitFor("state:connected<-connecting"));
    // The failure of the send may be logged some steps after the state event was heard, so the
    // test hops until the line is there. The capture lasts for the whole test: the count is 1
    // after the first connect and 2 after the reconnect.
    ASSERT_TRUE(hopUntil([&] { return logs.count("Failed to send track subscription permissions, error: ") == 1; }));
    // A first connect leaves the receive settings alone.
    EXPECT_FALSE(settingsEnabled(remoteA, "TR_1"));

    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    // The mode goes along with the connected state because the helper would otherwise clear it,
    // and the state would no longer tell that this reconnect was a quick one.
    setConnectionState(ConnectionState::connected(), ReconnectMode::quick);
    ASSERT_TRUE(recorder->waitFor("state:connected<-reconnecting"));
    // Reset to "enabled" (adaptive stream is off) on every remote publication.
    EXPECT_TRUE(settingsEnabled(remoteA, "TR_1"));
    EXPECT_TRUE(settingsEnabled(remoteB, "TR_2"));
    ASSERT_TRUE(hopUntil([&] { return logs.count("Failed to send track subscription permissions, error: ") == 2; }));
}

TEST_F(RoomTest, FullReconnectCleansParticipantsUpOnce) {
    addParticipants();
    setConnectionState(ConnectionState::connected());
    // The reconnect starts quick and then turns full. At that second write the case stays
    // reconnecting and just the mode changes, and this has to start the clean-up. The third write
    // repeats the second and must not start another, which the counts of one below would show.
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::full);
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::full);
    ASSERT_TRUE(recorder->flush(*room));
    // The participants' clean-up finishes on the room's queue, a few steps after the handler.
    ASSERT_TRUE(hopUntil([&] { return room->localParticipant() == nullptr; }));
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:PA_a"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_b"), 1u);
    // The participants' publications went with them, announced once.
    EXPECT_EQ(recorder->count("unpublished:PA_a/TR_1"), 1u);
}

// A full reconnect after an earlier one, which left its mode in the engine's state: the
// participants are cleaned up as by the first.
TEST_F(RoomTest, AFullReconnectAfterAnEarlierFullOneCleansParticipantsUp) {
    // The mode is full already before the reconnect begins, so the next write changes the case but
    // not the mode. A handler that waited for the mode to change would miss this reconnect.
    setConnectionState(ConnectionState::connected(), ReconnectMode::full);
    addParticipants();
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::full);
    ASSERT_TRUE(hopUntil([&] { return room->localParticipant() == nullptr && room->remoteParticipants().empty(); }));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:PA_a"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_b"), 1u);
}

// Two participant clean-ups that overlap: the one the engine-state handler starts as a full
// reconnect begins, and the room's clean-up for that reconnect, in either order. The first is held
// at the local participant (its track's stop waits) after the remote ones have left; the second
// begins then. Each participant leaves once, and the room's clean-up ends with them dropped.
class RoomOverlappingCleanUpsTest : public RoomTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoomOverlappingCleanUpsTest, EachParticipantLeavesOnce) {
    // True: the engine-state handler starts the first clean-up and the room's own call the second.
    // False: the other way round.
    const bool handlerFirst = GetParam();
    LogCapture logs(LogLevel::debug);
    addParticipants();
    auto held = addLocalVideo("TR_held");
    Promise<void> release;
    // The promise is a shared handle: fulfilling `release` later lets the track's stop go on. It
    // is set before either clean-up starts, since the track reads it when it is stopped.
    held->heldStop = release;
    setConnectionState(ConnectionState::connected());
    // Brings the engine into a quick reconnect first, so that the later write to full is a change
    // that the handler acts on.
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);

    auto handlerCleansUp = [&] { setConnectionState(ConnectionState::reconnecting(), ReconnectMode::full); };
    std::optional<Promise<void>> roomCleanUp;
    if (handlerFirst) {
        handlerCleansUp();
    } else {
        roomCleanUp = room->cleanUp(std::nullopt, true);
    }
    // Waiting for both leaves before the second clean-up starts fixes the overlap: the remote
    // participants have left, while the local one is still held by its track. A second clean-up
    // that did not take note of this would announce the leaves again.
    ASSERT_TRUE(recorder->waitFor("leave:PA_a"));
    ASSERT_TRUE(recorder->waitFor("leave:PA_b"));
    EXPECT_NE(room->localParticipant(), nullptr);  // still held
    if (handlerFirst) {
        roomCleanUp = room->cleanUp(std::nullopt, true);
    } else {
        handlerCleansUp();
    }
    // Both participant clean-ups have begun.
    ASSERT_TRUE(hopUntil([&] { return logs.count("notify: true") == 2; }));
    ASSERT_TRUE(recorder->flush(*room));
    // The room's clean-up waits for the participants it found, held or not.
    EXPECT_TRUE(roomCleanUp->isPending());

    release.fulfill();
    roomCleanUp->wait(kWait);
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    // The room has dropped the local participant, so it is reached through the fixture's
    // reference. Its track list is waited for, not read at once.
    ASSERT_TRUE(hopUntil([&] { return local->tracks().empty(); }));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:PA_a"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_b"), 1u);
    EXPECT_EQ(recorder->count("unpublished:PA_a/TR_1"), 1u);
    EXPECT_EQ(recorder->count("unpublished:PA_b/TR_2"), 1u);
}

// The server's departure of a participant that a clean-up of the room is already at does not
// clean it up a second time.
TEST_F(RoomTest, ADepartureDuringTheRoomsCleanUpLeavesOnce) {
    addParticipants();
    auto held = addLocalVideo("TR_held");
    Promise<void> release;
    held->heldStop = release;
    setConnectionState(ConnectionState::connected());
    auto roomCleanUp = room->cleanUp(std::nullopt, true);
    // From here the clean-up is past PA_a but cannot end, as the local track's stop is held. The
    // departure sent below therefore falls in the middle of it.
    ASSERT_TRUE(recorder->waitFor("leave:PA_a"));
    EXPECT_NE(room->localParticipant(), nullptr);  // still held

    // A departure is an ordinary participant entry whose state is DISCONNECTED. It lists the track
    // as well, so a second handling of PA_a could show up as a second "unpublished" event.
    auto gone = participantInfo("PA_a", {trackInfo("TR_1")});
    gone.set_state(ParticipantInfo::DISCONNECTED);
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<ParticipantInfo>{gone});
    release.fulfill();
    roomCleanUp.wait(kWait);
    ASSERT_TRUE(hopUntil([&] { return local->tracks().empty(); }));
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:PA_a"), 1u);
    EXPECT_EQ(recorder->count("unpublished:PA_a/TR_1"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_b"), 1u);
}

// A track whose stream id names a participant the server never listed makes a participant the room
// holds for the track; it never joined, so the room's end tells no leave of it (a leave with no
// identity), while the listed ones leave as usual.
TEST_F(RoomTest, AParticipantKnownOnlyFromAStreamIdLeavesUntold) {
    addParticipants();
    setConnectionState(ConnectionState::connected());
    auto engine = RoomInternals::engine(*room);
    auto videoTrack = WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false));
    auto stream = WebRTCFactory::peerConnectionFactory().mediaStream("PA_unlisted|TR_9");
    // Delivered on the engine's notification queue and not from the test's thread. The step uses
    // the test's locals by reference, so the test waits for its effect before it goes on. In the
    // stream id, the text before the bar names the participant and the text after it the track:
    // PA_unlisted and TR_9.
    engine->multicastQueue()->async(
        [&] { RoomInternals::engineDelegate(*room).engineDidAddTrack(*engine, videoTrack, {stream}); });
    ASSERT_TRUE(hopUntil([&] { return room->remoteParticipants().count("PA_unlisted") == 1; }));
    room->cleanUp(std::nullopt, false).wait(kWait);
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:PA_a"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_b"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_unlisted"), 0u);
    EXPECT_TRUE(room->remoteParticipants().empty());
}

// The generator turns the flag into a readable test name. GoogleTest needs these names to be
// unique and made of letters and digits, so the two orders get plain words.
INSTANTIATE_TEST_SUITE_P(Orders, RoomOverlappingCleanUpsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HandlerFirst" : "RoomCleanUpFirst"; });

// --- Room state observer ------------------------------------------------------------------------

TEST_F(RoomTest, MetadataEventsWhileConnected) {
    struct Step {
        std::optional<std::string> metadata;
        std::vector<std::string> expected;  // events raised by this write
    };
    // The steps build on each other: each write is compared with what the one before it left.
    // "topic" after the empty text raises an event, "topic" again does not, and "again" does
    // although the value before it was none.
    const Step steps[] = {
        {std::string(""), {}},                  // none -> empty: no change
        {std::string("topic"), {"metadata:topic"}},
        {std::string("topic"), {}},             // same text again
        {std::nullopt, {}},                     // to none: never raised
        {std::string("again"), {"metadata:again"}},
    };
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->flush(*room));
    // Drops the events of connecting, so that each comparison below sees what its own write
    // raised. Being connected matters too: changes made outside that state raise nothing.
    recorder->clear();
    for (const auto& step : steps) {
        RoomInternals::state(*room).mutate([&](Room::State& s) { s.metadata = step.metadata; });
        ASSERT_TRUE(recorder->flush(*room));
        EXPECT_EQ(recorder->events(), step.expected) << step.metadata.value_or("nil");
        recorder->clear();
    }
}

TEST_F(RoomTest, RecordingTogglesRaiseTwoEventsInOrder) {
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->flush(*room));
    recorder->clear();
    // The two writes follow each other without a flush, and the second brings back the starting
    // value. Both events must still arrive, so each write has to be reported with its own values
    // and not by a look at the latest state.
    RoomInternals::state(*room).mutate([](Room::State& s) { s.isRecording = true; });
    RoomInternals::state(*room).mutate([](Room::State& s) { s.isRecording = false; });
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"recording:true", "recording:false"}));
}

TEST_F(RoomTest, ChangesWhileNotConnectedAreDroppedForGood) {
    setConnectionState(ConnectionState::connecting());
    JoinResponse join;
    // These values arrive while connecting, when changes raise no event. Entering connected
    // afterwards must not make up for it: the values can be read from the room, but the observers
    // hear just the state events.
    join.mutable_room()->set_metadata("from join");
    join.mutable_room()->set_active_recording(true);
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), join);
    setConnectionState(ConnectionState::connected());
    ASSERT_TRUE(recorder->flush(*room));
    // rfind with position 0 matches at the start of the text alone, so this is a test for the
    // prefix.
    for (const auto& e : recorder->events()) EXPECT_TRUE(e.rfind("state:", 0) == 0 || e.rfind("bridged:", 0) == 0) << e;
    EXPECT_EQ(room->metadata(), "from join");
    EXPECT_TRUE(room->isRecording());
}

// --- Signalling handlers of the room's own fields -----------------------------------------------

TEST_F(RoomTest, JoinResponseWithoutRoomGivesEmptyTextsAndNoRegion) {
    JoinResponse join;
    // An empty version is kept as an empty text, like the fields of the absent room message. The
    // region is the exception: left unset in the response, it gives no value.
    join.set_server_version("");
    EXPECT_TRUE(RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), join));
    EXPECT_EQ(room->sid(), "");
    EXPECT_EQ(room->name(), "");
    EXPECT_EQ(room->metadata(), "");
    EXPECT_EQ(room->serverVersion(), "");
    EXPECT_FALSE(room->serverRegion().has_value());
    EXPECT_FALSE(room->isRecording());
}

TEST_F(RoomTest, RoomUpdateWritesMetadataAndRecording) {
    setConnectionState(ConnectionState::connected());
    // This is the wire message of the signalling protocol, which shares its name with the class
    // under test; hence the full qualification.
    pelorix::Room update;
    update.set_metadata("new");
    update.set_active_recording(true);
    EXPECT_TRUE(RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), update));
    ASSERT_TRUE(recorder->waitFor("recording:true"));
    EXPECT_EQ(room->metadata(), "new");
    auto events = recorder->events();
    // Waiting for the recording event above is enough for both, as it is the later one. Were the
    // metadata event missing, its search would give end(), which is not less than the other
    // position, and the check would fail.
    EXPECT_LT(std::find(events.begin(), events.end(), "metadata:new"), std::find(events.begin(), events.end(), "recording:true"));
}

TEST_F(RoomTest, LeaveThatAllowsReconnectAsksForAFullOne) {
    setConnectionState(ConnectionState::connected());
    EXPECT_TRUE(RoomInternals::signalClientDelegate(*room).signalClientDidReceiveLeave(RoomInternals::signalClient(*room), true, pelorix::SERVER_SHUTDOWN));
    // The leave just stores the wish for a full reconnect. The handler does not touch the
    // connection itself, so the room is still connected on the next check.
    EXPECT_EQ(RoomInternals::engine(*room)->state().get(&Engine::State::nextPreferredReconnectMode),
              ReconnectMode::full);
    EXPECT_TRUE(room->connectionState().isConnected());
}

TEST_F(RoomTest, LeaveWithoutReconnectCleansUpWithTheMappedReason) {
    struct Case {
        pelorix::DisconnectReason wire;
        DisconnectReason::Kind expected;
    };
    // The last value is a number that the mapping has no reason for. It must end as `unknown` and
    // still disconnect the room.
    const Case cases[] = {
        {pelorix::CLIENT_INITIATED, DisconnectReason::Kind::user},
        {pelorix::ROOM_DELETED, DisconnectReason::Kind::roomDeleted},
        {static_cast<pelorix::DisconnectReason>(42), DisconnectReason::Kind::unknown},
    };
    for (const auto& c : cases) {
        // The round before left the room disconnected, so each case connects it again first.
        setConnectionState(ConnectionState::connected());
        RoomInternals::signalClientDelegate(*room).signalClientDidReceiveLeave(RoomInternals::signalClient(*room), false,
                                                                               c.wire);
        // Read without a wait: the disconnected state and its reason have to be in place when the
        // handler returns.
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

    // The first two packets come while connected and the third during a reconnect. "one" is raised
    // with its participant. "two" names a sid that the room does not hold and is raised with none,
    // shown as "nil". "three" is dropped.
    setConnectionState(ConnectionState::connected());
    RoomInternals::engineDelegate(*room).engineDidReceive(*RoomInternals::engine(*room), fromKnown);
    RoomInternals::engineDelegate(*room).engineDidReceive(*RoomInternals::engine(*room), fromStranger);
    setConnectionState(ConnectionState::reconnecting(), ReconnectMode::quick);
    RoomInternals::engineDelegate(*room).engineDidReceive(*RoomInternals::engine(*room), whileReconnecting);
    ASSERT_TRUE(recorder->flush(*room));
    auto events = recorder->events();
    std::vector<std::string> data;
    std::copy_if(events.begin(), events.end(), std::back_inserter(data), [](const auto& e) { return e.rfind("data:", 0) == 0; });
    EXPECT_EQ(data, (std::vector<std::string>{"data:participant:one", "data:nil:two"}));
}

// --- Connect, disconnect and clean-up -----------------------------------------------------------

TEST_F(RoomTest, DisconnectWhileDisconnectedResolvesAtOnceAndRaisesNothing) {
    auto promise = room->disconnect();
    // Checked without waiting, so a promise that resolved a moment later would fail here. With
    // nothing to clean up, no state event is raised either.
    EXPECT_TRUE(promise.isFulfilled());
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(RoomTest, ConnectWithALocalParticipantIsRefusedAndChangesNothing) {
    LogCapture logs(LogLevel::warning);
    addParticipants();
    // Differs from the room's current options, so the check after the refusal would show whether
    // connect() had already stored them.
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
    EXPECT_EQ(RoomInternals::engineRoom(*room).roomOptions(), RoomOptions());
    EXPECT_EQ(room->localParticipant(), local);
    EXPECT_TRUE(room->connectionState().isDisconnected());
}

TEST_F(RoomTest, DisconnectResolvesOnlyOnceTheCleanUpHasFinished) {
    addParticipants();
    addLocalVideo("TR_local");
    setConnectionState(ConnectionState::connected());
    // There is no socket, so the leave message cannot be sent. That failure does not reject the
    // promise: the clean-up runs all the same.
    auto disconnected = room->disconnect();
    disconnected.wait(kWait);
    // Every participant's clean-up ran to its end before the promise resolved.
    EXPECT_TRUE(local->tracks().empty());
    EXPECT_TRUE(remoteA->tracks().empty() && remoteB->tracks().empty());
    // Nothing of the clean-up is left to run: the room is empty the moment the caller resumes.
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
}

TEST_F(RoomTest, DisconnectWithoutSignallingLogsTheLeaveFailureAndStillCleansUp) {
    LogCapture logs(LogLevel::debug);
    setConnectionState(ConnectionState::connected());
    // appWillTerminate() is a disconnect that nobody waits for.
    RoomInternals::appStateDelegate(*room).appWillTerminate();
    ASSERT_TRUE(recorder->waitFor("state:disconnected(user)<-connected"));
    EXPECT_TRUE(logs.contains("Failed to send leave, error: "));
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
}

TEST_F(RoomTest, FailedConnectKeepsNewRoomOptionsAndEndsWithNetworkError) {
    RoomOptions different(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                          VideoPublishOptions(), AudioPublishOptions(), true);
    // Nothing listens on port 1 of loopback: the socket and the validate request are refused.
    EXPECT_ANY_THROW(room->connect("ws://127.0.0.1:1", "token", std::nullopt, different).wait(kWait));
    // Unlike a connect that is refused because of a local participant, one that starts and then
    // fails has stored the new options, and they outlast the clean-up that follows.
    EXPECT_EQ(RoomInternals::engineRoom(*room).roomOptions(), different);
    auto state = room->connectionState();
    ASSERT_TRUE(state.isDisconnected());
    ASSERT_TRUE(state.reason().has_value());
    EXPECT_EQ(state.reason()->kind(), DisconnectReason::Kind::networkError);
    ASSERT_TRUE(recorder->waitFor("state:disconnected(networkError)<-connecting"));
}

// Awaits the room's connect and reports where it resumed and what it threw.
Promise<std::string> awaitConnect(std::shared_ptr<Room> room) {
    try {
        // The parameter is taken by value, so the coroutine's frame keeps the room alive while it
        // is suspended here. Where it resumes is read in the handler below, before anything else
        // could move it to another queue.
        co_await room->connectAwaitable("ws://127.0.0.1:1", "token");
        co_return std::string("connected");
    } catch (const PelorixError& e) {
        co_return std::string(RoomInternals::queue(*room)->isCurrent() ? "on room queue: " : "elsewhere: ") + e.what();
    }
}

TEST_F(RoomTest, AwaitableConnectThrowsTheErrorOnTheRoomsQueue) {
    // The local participant makes connect() refuse at once, so this test needs no network.
    addParticipants();
    EXPECT_EQ(awaitConnect(room).wait(kWait), "on room queue: EngineError.state localParticipant is not nil");
}

TEST_F(RoomTest, CleanUpDropsParticipantsLocalFirstAndResetsStateButOptions) {
    RoomOptions options(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                        VideoPublishOptions(), AudioPublishOptions(), true);
    RoomInternals::state(*room).mutate([&](Room::State& s) {
        s.options = options;
        s.sid = "RM_1";
        s.metadata = "m";
        s.isRecording = true;
    });
    addParticipants();
    room->cleanUp(DisconnectReason::Kind::user, false).wait(kWait);

    ASSERT_TRUE(recorder->flush(*room));
    auto left = leaves();
    // The order in which the remote participants leave is not part of what is tested, so the list
    // is sorted before it is compared. The list also shows that the local participant's end is not
    // told as a leave.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"leave:PA_a", "leave:PA_b"}));
    EXPECT_TRUE(local->tracks().empty() && !local->metadata());
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_FALSE(room->sid() || room->metadata());
    EXPECT_FALSE(room->isRecording());
    // The options are the one part of the room's state that outlasts the reset, so a later connect
    // without options of its own finds them again.
    EXPECT_EQ(RoomInternals::engineRoom(*room).roomOptions(), options);
    EXPECT_EQ(room->connectionState().reason()->kind(), DisconnectReason::Kind::user);
}

TEST_F(RoomTest, FailingParticipantCleanUpFailsTheCleanUpAndKeepsTheState) {
    LogCapture logs(LogLevel::error);
    addParticipants();
    addLocalVideo("TR_stubborn")->failing = true;
    // Set after addParticipants(), because its join response has no room message and would replace
    // the sid with an empty text.
    RoomInternals::state(*room).mutate([](Room::State& s) { s.sid = "RM_1"; });
    auto promise = room->cleanUp(std::nullopt, false);
    // The error of the track's stop comes through the participant's clean-up to the room's promise
    // with its type intact. The room's state is reset after the participants, so the failure
    // leaves the sid and the local participant where they were.
    EXPECT_THROW(promise.wait(kWait), TrackError);
    EXPECT_EQ(room->sid(), "RM_1");
    EXPECT_NE(room->localParticipant(), nullptr);
    EXPECT_TRUE(logs.contains("Room cleanUp failed with error: TrackError.state cannot clean up TR_stubborn"));
}

// A clean-up after one that failed at the local participant: it cleans that participant up itself,
// and does not clean up (nor report the leave of) the remote ones a second time.
TEST_F(RoomTest, ACleanUpAfterAFailedOneFinishesItWithoutRepeatingTheLeaves) {
    addParticipants();
    auto stubborn = addLocalVideo("TR_stubborn");
    stubborn->failing = true;
    EXPECT_THROW(room->cleanUp(std::nullopt, false).wait(kWait), TrackError);
    EXPECT_NE(room->localParticipant(), nullptr);

    // The track can be stopped now. The second clean-up has the local participant left to do; the
    // remote ones have left already, which the counts of one at the end confirm.
    stubborn->failing = false;
    room->cleanUp(std::nullopt, false).wait(kWait);
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_TRUE(local->tracks().empty());
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(recorder->count("leave:PA_a"), 1u);
    EXPECT_EQ(recorder->count("leave:PA_b"), 1u);
}

// What arrived for a session before its clean-up but still waits in a notification queue when the
// clean-up begins (the queue is held until the clean-up has come as far as it can without it): it
// reaches the room before the clean-up drops the participants, so the room holds nothing of that
// session once the clean-up has finished.
TEST_F(RoomTest, EventsQueuedBeforeACleanUpLeaveNoParticipantAfterIt) {
    auto engine = RoomInternals::engine(*room);
    // Holds a strong reference, as the cases below use the client from steps that run on its
    // queue.
    auto client = RoomInternals::signalClient(*room).shared_from_this();
    auto videoTrack = WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false));
    struct Case {
        std::string name;
        bool onEnginesQueue;  // else on the signalling client's
        // Runs on the queue chosen by the flag above, behind the gate, and stands for an event
        // that was on its way when the clean-up began.
        std::function<void()> deliver;
    };
    const std::vector<Case> cases = {
        {"join response", false,
         [&] {
             JoinResponse join;
             *join.mutable_participant() = participantInfo("PA_local");
             *join.add_other_participants() = participantInfo("PA_a", {trackInfo("TR_1")});
             *join.add_other_participants() = participantInfo("PA_b");
             RoomInternals::signalClientDelegate(*room).signalClient(*client, join);
         }},
        {"participant update", false,
         [&] {
             RoomInternals::signalClientDelegate(*room).signalClient(
                 *client, std::vector<ParticipantInfo>{participantInfo("PA_c", {trackInfo("TR_3")})});
         }},
        {"remote track", true,
         [&] {
             auto stream = WebRTCFactory::peerConnectionFactory().mediaStream("PA_d|TR_4");
             RoomInternals::engineDelegate(*room).engineDidAddTrack(*engine, videoTrack, {stream});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, since the wait below looks for log lines and would
        // otherwise be satisfied by those of the case before.
        LogCapture logs(LogLevel::debug);
        // The clean-up of the case before left the room disconnected.
        setConnectionState(ConnectionState::connected());
        const auto& queue = c.onEnginesQueue ? engine->multicastQueue() : client->multicastQueue();
        Promise<void> gate;
        // Blocks the queue until the gate opens. The wait is bounded, so a failing test gives the
        // queue back by itself. The event goes in behind the gate and cleanUp() is called after
        // both, which fixes the order: event first, clean-up second.
        queue->async([gate] { gate.wait(kWait); });
        queue->async(c.deliver);
        auto cleanUp = room->cleanUp(DisconnectReason::networkError(nullptr), false);
        // Held until the clean-up has come to the participants (it then finds none) or is waiting
        // for the held events.
        EXPECT_TRUE(testing::waitUntil(
            [&] {
                // Any one of three signs is enough: the clean-up has ended, it has started on the
                // participants, or it says that it waits for the queued events. Opening the gate
                // before one of them shows would let the event through too early to test anything.
                return !cleanUp.isPending() || logs.contains("notify: true") ||
                       logs.contains("waiting for the events queued so far to reach the observers");
            },
            kWait));
        gate.fulfill();
        cleanUp.wait(kWait);
        // A second marker behind the event. Once it has run, the event has been handled, whatever
        // the clean-up did; the hop after it lets steps that the event put on the room's queue run
        // too. A participant brought back late is thus there to be seen by the checks.
        Promise<void> handled;
        queue->async([handled] { handled.fulfill(); });
        handled.wait(kWait);
        hop();
        EXPECT_EQ(room->localParticipant(), nullptr);
        EXPECT_TRUE(room->remoteParticipants().empty()) << room->remoteParticipants().size() << " remote participant(s)";
    }
}

TEST_F(RoomTest, FullReconnectCleanUpKeepsSessionFactsButDropsParticipants) {
    addParticipants();
    // Written in one mutation, as it would stand in the middle of a full reconnect. The values are
    // the ones a new attempt needs, apart from `hasPublished`, which belongs to the old
    // connection.
    RoomInternals::engine(*room)->state().mutate([](Engine::State& s) {
        s.url = "ws://127.0.0.1:1";
        s.token = "secret";
        s.reconnectMode = ReconnectMode::full;
        s.connectionState = ConnectionState::reconnecting();
        s.hasPublished = true;
    });
    room->cleanUp(std::nullopt, true).wait(kWait);
    // One copy of the whole state, so the checks below compare values of the same moment.
    auto state = RoomInternals::engine(*room)->state().readCopy();
    EXPECT_EQ(state.url, "ws://127.0.0.1:1");
    EXPECT_EQ(state.token, "secret");
    EXPECT_EQ(state.reconnectMode, ReconnectMode::full);
    EXPECT_TRUE(state.connectionState.isReconnecting());
    // Reset, unlike the url, the token, the mode and the reconnecting state, which the next
    // attempt goes on with.
    EXPECT_FALSE(state.hasPublished);
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
}

TEST_F(RoomTest, ParticipantDisconnectRemovesThenCleansUpOrNamesTheMissingSid) {
    addParticipants();
    // The first call finds PA_a, removes it and cleans it up. The second, below, finds nothing and
    // gives an error that names the sid, and raises no further leave.
    RoomTestAccess::onParticipantDisconnect(*room, "PA_a").wait(kWait);
    EXPECT_EQ(room->remoteParticipants().count("PA_a"), 0u);
    ASSERT_TRUE(recorder->flush(*room));
    EXPECT_EQ(leaves(), (std::vector<std::string>{"leave:PA_a"}));
    try {
        RoomTestAccess::onParticipantDisconnect(*room, "PA_a").wait(kWait);
        FAIL() << "second removal succeeded";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.message(), "Participant not found for PA_a");
    }
}

TEST_F(RoomTest, EngineReadsOptionsPublishedTracksAndRemotePublications) {
    addParticipants();
    addLocalVideo("TR_local");
    // Gives TR_1 a track without media and leaves TR_2 without one. That is the difference between
    // the two entries read below: TR_1 counts as subscribed, TR_2 does not.
    remoteA->getTrackPublication("TR_1")->set(
        std::shared_ptr<Track>(std::make_shared<RemoteVideoTrack>("TR_1", Track::Source::camera, nullptr)));
    auto published = RoomInternals::engineRoom(*room).localPublishedTracksInfo();
    // Present now that there is a local participant, while a new room gives no value.
    ASSERT_TRUE(published.has_value());
    ASSERT_EQ(published->size(), 1u);
    EXPECT_EQ((*published)[0].track().sid(), "TR_local");
    auto remote = RoomInternals::engineRoom(*room).remotePublications();
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_EQ(remote[0].sid, "TR_1");
    EXPECT_TRUE(remote[0].subscribed);
    EXPECT_EQ(remote[1].sid, "TR_2");
    EXPECT_FALSE(remote[1].subscribed);
}

// --- Transport waits ----------------------------------------------------------------------------

TEST_F(RoomTest, TransportWaitsTimeOutAfterTenSeconds) {
    // Time stands still between the calls to advance(), so the test takes no real ten seconds. The
    // clock has to be in place before the first wait starts its timer.
    platform::dispatch::ScopedManualClock clock;
    struct Case {
        std::function<Promise<void>(Room&)> wait;
        std::string message;
    };
    const Case cases[] = {
        {[](Room& r) { return r.waitForPrimaryTransportConnect(); }, "primary transport didn't connect"},
        {[](Room& r) { return r.waitForPublisherTransportConnect(); }, "publisher transport didn't connect"},
    };
    // The clock runs on from case to case. The first wait starts at 0 and is due at 10: pending at
    // 9.9, over at 10.1. The second starts at 10.1 and is due at 20.1: pending at 20.0, over at
    // 20.2.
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
    // The completer is set before anyone waits, so the wait must see a result that is already
    // there and not just one that comes later.
    RoomInternals::engine(*room)->state().mutate([](Engine::State& s) { s.primaryTransportConnectedCompleter.set(); });
    EXPECT_NO_THROW(room->waitForPrimaryTransportConnect().wait(kWait));

    auto pending = room->waitForPublisherTransportConnect();
    // Nothing has set the publisher's completer, so the wait is still open here. The clean-up
    // resets the completers, which rejects the open wait with the error below and keeps the caller
    // from sitting out the ten seconds.
    room->cleanUp(std::nullopt, false);
    try {
        pending.wait(kWait);
        FAIL() << "the wait survived the clean-up";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "resetting pending promise");
    }
}

// --- Statistics ---------------------------------------------------------------------------------

TrackStats statsFor(const std::string& trackId, int64_t bytes) {
    // The values are given as text, as they come in a report. The track id is what an entry is
    // matched by.
    return *TrackStats::from({{"ssrc", "1"}, {"googTrackId", trackId}, {"bytesReceived", std::to_string(bytes)}},
                             std::nullopt);
}

TEST_F(RoomTest, StatisticsReachEveryTrackWithTheLastMatchingEntryFromEitherConnection) {
    addParticipants();
    // Real media tracks on both sides, because statistics are matched by the id of the media track
    // and not by the publication's sid or the track's name.
    auto localTrack = LocalAudioTrack::createTrack("microphone");
    local->addTrack(LocalTrackPublication::make(trackInfo("TR_l", AUDIO), localTrack, local));
    auto remoteTrack = std::make_shared<RemoteVideoTrack>(
        "remote", Track::Source::camera, WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false)));
    remoteA->tracks().at("TR_1")->set(remoteTrack);
    ASSERT_FALSE(remoteB->tracks().at("TR_2")->track()) << "a publication without a track is passed over";
    const auto localId = localTrack->mediaTrack()->trackId();
    const auto remoteId = remoteTrack->mediaTrack()->trackId();
    // With equal ids one entry would count for both tracks and the expected numbers below would
    // mean nothing.
    ASSERT_NE(localId, remoteId);

    // Gives -1 for a track without statistics, a value that none of the steps expects.
    auto bytesOf = [](const std::shared_ptr<Track>& track) { return track->stats() ? track->stats()->bytesReceived() : -1; };
    const struct {
        std::string name;
        SignalTarget target;
        std::vector<TrackStats> stats;
        int64_t local, remote;
    } steps[] = {
        {"the last matching entry wins",
         SUBSCRIBER,
         {statsFor(remoteId, 10), statsFor("TR_nobody", 99), statsFor(localId, 5), statsFor(remoteId, 30)},
         5,
         30},
        {"the publisher's entries are matched alike", PUBLISHER, {statsFor(localId, 7)}, 7, 30},
        {"entries that match no track change nothing", SUBSCRIBER, {statsFor("TR_nobody", 1)}, 7, 30},
        {"an empty report changes nothing", PUBLISHER, {}, 7, 30},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        RoomInternals::engineDelegate(*room).engineDidGenerateStats(*RoomInternals::engine(*room), step.stats,
                                                                    step.target);
        EXPECT_EQ(bytesOf(localTrack), step.local);
        EXPECT_EQ(bytesOf(remoteTrack), step.remote);
    }
}

// --- Application life cycle ---------------------------------------------------------------------

class RoomAppStateTest : public RoomTest {
protected:
    // The local participant with two video publications; `suspendInBackground` sets the option.
    void withVideo(bool suspendInBackground) {
        // The options are written before the join response, which leaves them alone. The last
        // argument is the one under test; the three before it repeat the defaults.
        RoomInternals::state(*room).mutate([&](Room::State& s) {
            s.options = RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                                    VideoPublishOptions(), AudioPublishOptions(), false, false, true,
                                    suspendInBackground);
        });
        addParticipants();
        // The order matters: the tests expect the mutes and unmutes as TR_v1 and then TR_v2.
        first = addLocalVideo("TR_v1");
        second = addLocalVideo("TR_v2");
    }
    std::shared_ptr<RecordingLocalTrack> first;
    std::shared_ptr<RecordingLocalTrack> second;
};

TEST_F(RoomAppStateTest, BackgroundSuspendsEveryVideoPublicationAndLogsOnceAllDid) {
    LogCapture logs(LogLevel::debug);
    withVideo(true);
    RoomInternals::appStateDelegate(*room).appDidEnterBackground();
    // Read without a wait: both tracks have been asked to mute by the time the call returns. The
    // log line comes later, once both have answered.
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"mute:TR_v1", "mute:TR_v2"}));
    ASSERT_TRUE(hopUntil([&] { return logs.contains("suspended all video tracks"); }));
    // A second background finds both muted and changes nothing.
    RoomInternals::appStateDelegate(*room).appDidEnterBackground();

    RoomInternals::appStateDelegate(*room).appWillEnterForeground();
    // Still one mute for each track after two backgrounds, so the second one asked nothing of
    // tracks that were suspended already.
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"mute:TR_v1", "mute:TR_v2", "unmute:TR_v1",
                                                           "unmute:TR_v2"}));
    ASSERT_TRUE(hopUntil([&] { return logs.contains("resumed all video tracks"); }));
    EXPECT_FALSE(first->muted() || second->muted());
}

TEST_F(RoomAppStateTest, BackgroundWithTheOptionOffSuspendsNothingAndForegroundUnmutesOnlyWhatItMuted) {
    LogCapture logs(LogLevel::debug);
    withVideo(false);
    RoomInternals::appStateDelegate(*room).appDidEnterBackground();
    RoomInternals::appStateDelegate(*room).appWillEnterForeground();
    // The foreground's resumptions have all ended once it logs; whatever the background started was
    // queued before them.
    ASSERT_TRUE(hopUntil([&] { return logs.contains("resumed all video tracks"); }));
    // Neither mutes nor unmutes: the foreground resumes what a background suspended, and with the
    // option off that is nothing.
    EXPECT_TRUE(calls->snapshot().empty());
    EXPECT_FALSE(logs.contains("suspended all video tracks"));
}

TEST_F(RoomAppStateTest, AFailedSuspensionEndsTheWaitWithoutTheLogLine) {
    LogCapture logs(LogLevel::debug);
    withVideo(true);
    // TR_v1 can be muted and TR_v2 refuses. The first stays suspended all the same, but the line
    // that reports the whole as suspended must not be written.
    second->failing = true;
    RoomInternals::appStateDelegate(*room).appDidEnterBackground();
    // The participant files its publications under their base type, and suspended() is asked of
    // the local one.
    auto firstPublication = std::dynamic_pointer_cast<LocalTrackPublication>(local->tracks().at("TR_v1"));
    ASSERT_TRUE(firstPublication);
    ASSERT_TRUE(hopUntil([&] { return firstPublication->suspended(); }));
    // Both suspensions have ended. The foreground's wait, started now, passes through the same
    // queues behind the background's, so its log line comes after any line the background's wait
    // could still write.
    RoomInternals::appStateDelegate(*room).appWillEnterForeground();
    ASSERT_TRUE(hopUntil([&] { return logs.contains("resumed all video tracks"); }));
    EXPECT_FALSE(logs.contains("suspended all video tracks"));
    EXPECT_FALSE(firstPublication->suspended());
}

TEST_F(RoomAppStateTest, WithoutALocalParticipantNothingHappens) {
    LogCapture logs(LogLevel::debug);
    // The option is on, so the missing local participant is the only thing that keeps the
    // background from suspending.
    RoomInternals::state(*room).mutate([&](Room::State& s) {
        s.options = RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                                VideoPublishOptions(), AudioPublishOptions(), false, false, true, true);
    });
    RoomInternals::appStateDelegate(*room).appDidEnterBackground();
    RoomInternals::appStateDelegate(*room).appWillEnterForeground();
    // Then the local participant with a video publication comes, and a foreground whose log line
    // is queued behind anything the two calls before could have started.
    addParticipants();
    addLocalVideo("TR_v1");
    RoomInternals::appStateDelegate(*room).appWillEnterForeground();
    ASSERT_TRUE(hopUntil([&] { return logs.contains("resumed all video tracks"); }));
    // The text is part of both the suspended and the resumed line, so a count of one means that
    // just the last foreground wrote a line and the two earlier calls wrote none.
    EXPECT_EQ(logs.count("video tracks"), 1u);
    EXPECT_TRUE(calls->snapshot().empty());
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
    // Version 8 is lowered to 7 and loses the publish-only mode. Version 7 is the highest that
    // passes unchanged, and it and version 2 keep the mode.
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
        // The facade returns changed options and leaves the caller's own as they were,
        // publish-only mode included.
        EXPECT_EQ(given.protocolVersion(), c.given);
        EXPECT_EQ(given.publishOnlyMode(), "publisher-1");
    }
}

TEST(PelorixFacadeTest, AudioSessionHookStartsAbsentAndKeepsTheLastValue) {
    EXPECT_FALSE(Pelorix::onShouldConfigureAudioSession());
    std::vector<std::pair<AudioManager::TrackState, AudioManager::TrackState>> seen;
    // The hook belongs to the package and not to a room, and this one writes into a local vector.
    // It is therefore taken out again before the test ends, so no later audio change calls into a
    // vector that has gone.
    Pelorix::setOnShouldConfigureAudioSession(
        [&](AudioManager::TrackState n, AudioManager::TrackState o) { seen.emplace_back(n, o); });
    auto hook = Pelorix::onShouldConfigureAudioSession();
    ASSERT_TRUE(hook);
    // Called by hand with the new state first and the old one second, the order in which the hook
    // receives them.
    hook(AudioManager::TrackState::localOnly, AudioManager::TrackState::none);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, AudioManager::TrackState::localOnly);
    Pelorix::setOnShouldConfigureAudioSession(nullptr);
    EXPECT_FALSE(Pelorix::onShouldConfigureAudioSession());
}

}  // namespace
}  // namespace pelorix::sdk
