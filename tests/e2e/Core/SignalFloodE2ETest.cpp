// A server that floods a connected room with signalling frames, through the whole client: a stream
// of new participants is taken in a time that grows with its length, not with its square; the
// socket reads no faster than the room handles what it read, so a flood fills the server's side of
// the socket, not the client's memory; and a disconnect in the middle of a flood settles in its
// own time, not after everything the server sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Protocols/RoomDelegateBridged.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/LogCapture.h"
#include "support/RoomMember.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

constexpr double kWait = 20.0;

// The signalling sessions the server starts, in order.
class SessionKeeper final : public devserver::ServerHooks {
public:
    bool onSessionStarted(const std::shared_ptr<devserver::SignalSession>& session) override {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
        return true;
    }
    std::shared_ptr<devserver::SignalSession> first() const {
        std::lock_guard lock(mutex_);
        return sessions_.empty() ? nullptr : sessions_.front();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<devserver::SignalSession>> sessions_;
};

// Counts the joins the room tells its host.
class JoinCounter final : public RoomDelegateBridged {
public:
    void roomParticipantDidJoin(Room&, const std::shared_ptr<RemoteParticipant>&) override { ++joins; }
    std::atomic<size_t> joins{0};
};

// A participant update that names one participant new to the room, with a microphone and a camera.
SignalResponse newParticipant(int index) {
    SignalResponse response;
    auto* info = response.mutable_update()->add_participants();
    const std::string n = std::to_string(index);
    info->set_sid("PA_flood_" + n);
    info->set_identity("flood-" + n);
    info->set_name("Flood " + n);
    info->set_state(ParticipantInfo::ACTIVE);
    const TrackType types[] = {AUDIO, VIDEO};
    const TrackSource sources[] = {MICROPHONE, CAMERA};
    for (int t = 0; t < 2; ++t) {
        auto* track = info->add_tracks();
        track->set_sid("TR_flood_" + n + "_" + std::to_string(t));
        track->set_type(types[t]);
        track->set_source(sources[t]);
    }
    return response;
}

// Stops at the first room update until it is let go; counts the updates it saw.
class StoppedHandler final : public SignalClientDelegate {
public:
    using SignalClientDelegate::signalClient;
    bool signalClient(SignalClient&, const pelorix::Room&) override {
        std::unique_lock lock(mutex_);
        ++seen_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return false;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitForFirst(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return seen_ > 0; });
    }
    int seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int seen_ = 0;
    bool released_ = false;
};

class SignalFloodE2ETest : public testing::DevServerTest {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }

    // Connects the member and answers the server's session for it. The member's recorder is taken
    // off: it would keep a text of every event of the flood.
    std::shared_ptr<devserver::SignalSession> connect(testing::RoomMember& member) {
        member.room->removeBridged(member.recorder);
        auto room = member.room->connect(url(), server->tokens().issue("alice", "alice", "flood")).wait(kWait);
        if (room != member.room) return nullptr;
        return hooks->first();
    }

    std::shared_ptr<SessionKeeper> hooks = std::make_shared<SessionKeeper>();
};

// 20,000 participants that come one by one, each in a frame of its own, all sent at once: the room
// takes them and tells each join within the limit; a room that copied all its participants for
// each one that came would need several times as long. The disconnect afterwards settles in time.
TEST_F(SignalFloodE2ETest, AStreamOfNewParticipantsJoinsInTimeThatGrowsWithItsLength) {
    testing::RoomMember alice;
    auto counter = std::make_shared<JoinCounter>();
    alice.room->addBridged(counter);
    auto session = connect(alice);
    ASSERT_NE(session, nullptr);

    constexpr int kJoins = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kJoins; ++i) session->sendResponse(newParticipant(i));
    // About 5 s plain; a loaded, sanitized build takes up to 30 s. Copying the room for each join
    // would take minutes.
    EXPECT_TRUE(testing::waitUntil([&] { return counter->joins.load() == kJoins; }, 3 * kWait))
        << counter->joins.load() << " of " << kJoins << " joins told";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(alice.room->remoteParticipants().size(), static_cast<size_t>(kJoins));
    RecordProperty("joinsSeconds", std::to_string(seconds));

    // The clean-up of 20,000 participants: a bound for a loaded, sanitized build, far below a hang.
    auto settled = alice.room->disconnect();
    EXPECT_TRUE(testing::waitUntil([&] { return !settled.isPending(); }, 3 * kWait)) << "the disconnect did not settle";
    EXPECT_TRUE(alice.room->remoteParticipants().empty());
}

// The room's handler of room updates stops (an observer of the signalling client that waits): while
// it does, the client reads only a few of the 120 frames of half a MiB the server sends, and the
// rest stay with the server, unwritten. Once the handler goes on, every frame arrives.
TEST_F(SignalFloodE2ETest, TheSocketReadsNoFasterThanTheFramesAreHandled) {

    testing::RoomMember alice;
    auto session = connect(alice);
    ASSERT_NE(session, nullptr);
    auto handler = std::make_shared<StoppedHandler>();
    RoomInternals::signalClient(*alice.room).add(handler);

    constexpr int kFrames = 120;
    const std::string metadata(512 * 1024, 'm');
    for (int i = 0; i < kFrames; ++i) {
        SignalResponse response;
        response.mutable_room_update()->mutable_room()->set_metadata(metadata + std::to_string(i));
        session->sendResponse(response);
    }
    ASSERT_TRUE(handler->waitForFirst(kWait));
    // Read, the frames would all leave the server in well under a second: half a MiB each is at most
    // a few dozen in the sockets' buffers, and the client holds a few while the handler waits.
    EXPECT_FALSE(testing::waitUntil([&] { return session->unwrittenFrames() < kFrames / 2; }, 3.0))
        << "the client read on while its handler waited: " << session->unwrittenFrames() << " of " << kFrames
        << " frames left unwritten";
    handler->release();
    EXPECT_TRUE(testing::waitUntil([&] { return handler->seen() == kFrames; }, kWait))
        << handler->seen() << " of " << kFrames << " room updates handled";
    // The server counts a frame written once its write completes, which may come after the client
    // handled it.
    EXPECT_TRUE(testing::waitUntil([&] { return session->unwrittenFrames() == 0u; }, kWait))
        << session->unwrittenFrames() << " frames left unwritten";
    EXPECT_EQ(alice.room->metadata(), metadata + std::to_string(kFrames - 1));
}

// 100,000 new participants sent at once to a room whose signalling has an observer that takes half
// a millisecond over each participant update (the room's own work on a slower machine, a host's
// handler); the user disconnects once the room has told a few thousand joins. The clean-up waits
// for what the signalling client had queued to its observers: the few frames in its window, not
// what the server sent meanwhile, so the disconnect settles within its limit.
TEST_F(SignalFloodE2ETest, ADisconnectInTheMiddleOfAFloodSettlesInTime) {
    class SlowObserver final : public SignalClientDelegate {
    public:
        using SignalClientDelegate::signalClient;
        bool signalClient(SignalClient&, const std::vector<ParticipantInfo>&) override {
            // Stands for the observer's own work on the update.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            return false;
        }
    };

    testing::RoomMember alice;
    auto counter = std::make_shared<JoinCounter>();
    alice.room->addBridged(counter);
    auto session = connect(alice);
    ASSERT_NE(session, nullptr);
    auto observer = std::make_shared<SlowObserver>();
    RoomInternals::signalClient(*alice.room).add(observer);

    constexpr int kJoins = 100000;
    for (int i = 0; i < kJoins; ++i) session->sendResponse(newParticipant(i));
    ASSERT_TRUE(testing::waitUntil([&] { return counter->joins.load() >= 3000; }, kWait))
        << counter->joins.load() << " joins told";
    auto settled = alice.room->disconnect();
    EXPECT_TRUE(testing::waitUntil([&] { return !settled.isPending(); }, 10.0))
        << "the disconnect did not settle; " << counter->joins.load() << " joins told";
    EXPECT_TRUE(alice.room->connectionState().isDisconnected());
}

// A quick keep-alive, so that a pong held up shows within seconds.
class SignalFloodKeepAliveE2ETest : public SignalFloodE2ETest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = SignalFloodE2ETest::serverSettings();
        settings.pingInterval = 1;
        settings.pingTimeout = 2;
        return settings;
    }
};

// The room's handler stops while frames keep coming: the client stops reading, and the pongs of its
// keep-alive wait unread behind the frames it has not handled. That is a client behind, not a server
// gone silent: several time-outs pass, the handler goes on, and the connection stays.
TEST_F(SignalFloodKeepAliveE2ETest, APongWaitingBehindUnhandledFramesDoesNotEndTheConnection) {
    testing::LogCapture logs(platform::logging::Level::debug);
    testing::RoomMember alice;
    auto session = connect(alice);
    ASSERT_NE(session, nullptr);
    auto handler = std::make_shared<StoppedHandler>();
    RoomInternals::signalClient(*alice.room).add(handler);

    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i) {
        SignalResponse response;
        response.mutable_room_update()->mutable_room()->set_metadata("frame " + std::to_string(i));
        session->sendResponse(response);
    }
    ASSERT_TRUE(handler->waitForFirst(kWait));
    // Three time-outs pass while the reads are held.
    EXPECT_TRUE(testing::waitUntil([&] { return logs.count("ping/pong no pong read yet") >= 3; }, kWait))
        << "the keep-alive did not wait for the unread pongs";
    handler->release();
    EXPECT_TRUE(testing::waitUntil([&] { return handler->seen() == kFrames; }, kWait)) << handler->seen();
    const size_t pongs = logs.count("ping/pong received pong from server");
    EXPECT_TRUE(testing::waitUntil([&] { return logs.count("ping/pong received pong from server") >= pongs + 2; }, kWait));
    EXPECT_FALSE(logs.contains("ping/pong timed out"));
    EXPECT_TRUE(alice.room->connectionState().isConnected()) << alice.room->connectionState().id();
}

}  // namespace
}  // namespace pelorix::sdk
