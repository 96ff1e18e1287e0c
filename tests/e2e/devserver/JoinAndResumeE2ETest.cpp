// Joins and resumes at the development server as rooms see them, at the moments that race: two joins
// of one identity whose handshakes overlap leave one participant of that identity, the one admitted
// last; a participant that resumes after the room changed while it waited ends with a room that
// agrees with the server's (who is there, as whom, with which tracks, each arrival and departure
// reported once).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RawParticipant.h"
#include "support/RecordingRoomDelegate.h"
#include "support/Wait.h"
#include "support/RoomMember.h"

namespace pelorix::sdk {
namespace {

using devserver::UpgradeDecision;
using devserver::UpgradeRequest;
using raw::RawParticipant;
using testing::LogCapture;
using testing::RecordingRoomDelegate;
using ::pelorix::testing::waitUntil;

constexpr double kWait = 20.0;
const std::string kRoom = "room1";

bool isResume(const UpgradeRequest& request) {
    return std::any_of(request.query.begin(), request.query.end(),
                       [](const auto& item) { return item.first == "reconnect" && item.second == "1"; });
}

// Holds the handshake of the first upgrade that `which` picks, its join admitted, until release().
class HandshakeHolder final : public devserver::ServerHooks {
public:
    explicit HandshakeHolder(std::function<bool(const UpgradeRequest&)> which) : which_(std::move(which)) {}

    UpgradeDecision onUpgrade(const UpgradeRequest& request) override {
        UpgradeDecision decision;
        std::lock_guard lock(mutex_);
        if (picked_ || !which_(request)) return decision;
        picked_ = true;
        decision.holdHandshake = [this](std::function<void()> proceed) {
            std::lock_guard lock(mutex_);
            proceed_ = std::move(proceed);
        };
        return decision;
    }
    ::testing::AssertionResult waitUntilHeld() {
        return ::pelorix::testing::events().waitUntil("an upgrade held", [&] {
            std::lock_guard lock(mutex_);
            return proceed_ != nullptr;
        }, kWait);
    }
    // Lets the held handshake go on (also at the end of a failed test: the connection is let go).
    void release() {
        std::function<void()> proceed;
        {
            std::lock_guard lock(mutex_);
            proceed = std::move(proceed_);
            proceed_ = nullptr;
        }
        if (proceed) proceed();
    }

private:
    std::function<bool(const UpgradeRequest&)> which_;
    std::mutex mutex_;
    bool picked_ = false;
    std::function<void()> proceed_;
};

using Member = testing::RoomMember;

class JoinAndResumeE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        // A handshake that a failed test left held goes on, then the rooms go, then the server.
        if (holder) holder->release();
        members.clear();
        for (auto& p : raws) p->leave();
        raws.clear();
        DevServerTest::TearDown();
    }

public:
    devserver::DevServer& devServer() { return *server; }
    std::shared_ptr<HandshakeHolder> hold(std::function<bool(const UpgradeRequest&)> which) {
        holder = std::make_shared<HandshakeHolder>(std::move(which));
        server->setHooks(holder);
        return holder;
    }
    Member& member() { return *members.emplace_back(std::make_unique<Member>()); }
    std::shared_ptr<RawParticipant> raw(const std::string& identity) {
        auto p = std::make_shared<RawParticipant>();
        raws.push_back(p);
        p->join(url(), token(identity));
        return p;
    }
    std::shared_ptr<devserver::SignalSession> sessionOf(const std::string& sid) const {
        std::shared_ptr<devserver::SignalSession> found;
        for (const auto& s : server->sessions()) {
            if (s->info().participantSid == sid) found = s;
        }
        return found;
    }
    std::vector<pelorix::ParticipantInfo> atServerBut(const std::string& sid) const {
        auto all = server->rooms().participants(kRoom);
        all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& p) { return p.sid() == sid; }), all.end());
        return all;
    }

    std::shared_ptr<HandshakeHolder> holder;
    std::vector<std::unique_ptr<Member>> members;
    std::vector<std::shared_ptr<RawParticipant>> raws;
};

// The first join of alice is admitted and its handshake held; a second join of alice comes and
// completes meanwhile. The second, admitted last, stays; the first is told it was replaced and
// never connects; bob and the server know only the second.
TEST_F(JoinAndResumeE2ETest, TwoJoinsOfOneIdentityWhoseHandshakesOverlapLeaveTheLastOne) {
    LogCapture logs(LogLevel::debug);
    auto& bob = member();
    bob.room->connect(url(), token("bob")).wait(kWait);
    const std::string bobSid = bob.room->localParticipant()->sid();

    auto held = hold([](const UpgradeRequest&) { return true; });
    auto& first = member();
    auto firstConnect = first.room->connect(url(), token("alice"));
    ASSERT_TRUE(held->waitUntilHeld());
    auto admitted = atServerBut(bobSid);
    ASSERT_EQ(admitted.size(), 1u);
    const std::string firstSid = admitted[0].sid();

    auto& second = member();
    second.room->connect(url(), token("alice")).wait(kWait);
    const std::string secondSid = second.room->localParticipant()->sid();
    ASSERT_NE(secondSid, firstSid);
    held->release();

    // The first room ends from connecting, with the leave's reason.
    EXPECT_TRUE(first.recorder->waitFor("state:disconnected(duplicateIdentity)<-connecting", kWait))
        << ::testing::PrintToString(first.recorder->events()) << "\n" << ::testing::PrintToString(logs.messages());
    EXPECT_ANY_THROW(firstConnect.wait(kWait));
    EXPECT_TRUE(first.room->connectionState().isDisconnected());
    auto firstSession = sessionOf(firstSid);
    ASSERT_TRUE(firstSession);
    EXPECT_TRUE(firstSession->waitUntilEnded(kWait));

    // Bob heard of the second (after whatever the server told him of the first).
    ASSERT_TRUE(bob.recorder->waitFor("join:" + secondSid, kWait));
    ASSERT_TRUE(bob.recorder->flush(*bob.room));
    EXPECT_EQ(bob.remoteSids(), std::set<std::string>{secondSid});
    EXPECT_EQ(bob.recorder->count("join:" + firstSid), 0u) << ::testing::PrintToString(bob.recorder->events());
    EXPECT_EQ(bob.recorder->count("leave:" + firstSid), 0u) << ::testing::PrintToString(bob.recorder->events());
    EXPECT_TRUE(second.room->connectionState().isConnected());
    EXPECT_EQ(second.remoteSids(), std::set<std::string>{bobSid});
    std::set<std::string> atServer;
    for (const auto& p : server->rooms().participants(kRoom)) atServer.insert(p.sid());
    EXPECT_EQ(atServer, (std::set<std::string>{bobSid, secondSid}));
}

// Something changes in the room while alice's resume is held (her old socket gone, her new one
// admitted but not yet connected); once she is back her room agrees with the server's.
struct WhileParked {
    std::string name;
    std::function<void(JoinAndResumeE2ETest&, const std::shared_ptr<RawParticipant>& bob)> change;
    // Before alice's socket goes (what she is forwarded then).
    std::function<void(JoinAndResumeE2ETest&, const std::shared_ptr<RawParticipant>& bob)> before = {};
};

// Bob publishes a camera and a microphone, and alice is forwarded both.
void bobPublishesCameraAndMicrophone(JoinAndResumeE2ETest& test, const std::shared_ptr<RawParticipant>& bob) {
    auto video = bob->publishVideo("camera", 320, 240);
    auto audio = bob->publishAudio("microphone", false);
    ASSERT_TRUE(waitUntil(
        [&] {
            size_t forwarded = 0;
            for (const auto& session : test.devServer().media()->sessionsOf(kRoom)) {
                if (session->participantSid() == bob->sid()) continue;
                for (const auto& f : session->forwardedTracks()) {
                    forwarded += f.trackSid == video.info.sid() || f.trackSid == audio.info.sid();
                }
            }
            return forwarded == 2;
        },
        kWait));
}

void PrintTo(const WhileParked& change, std::ostream* out) { *out << change.name; }

class ResumeAfterChangesE2ETest : public JoinAndResumeE2ETest, public ::testing::WithParamInterface<WhileParked> {};

TEST_P(ResumeAfterChangesE2ETest, TheResumedRoomAgreesWithTheServer) {
    LogCapture logs(LogLevel::debug);
    auto bob = raw("bob");
    bob->connectAll();
    auto& alice = member();
    alice.room->connect(url(), token("alice")).wait(kWait);
    const std::string aliceSid = alice.room->localParticipant()->sid();
    ASSERT_TRUE(waitUntil([&] { return alice.remoteSids().count(bob->sid()) == 1; }, kWait));
    const auto before = alice.remoteSids();

    if (GetParam().before) GetParam().before(*this, bob);
    // The tracks she has before her socket goes (she stays subscribed to those still published).
    std::set<std::string> tracksBefore;
    if (GetParam().before) {
        ASSERT_TRUE(waitUntil([&] { return !server->rooms().participant(kRoom, bob->sid())->tracks().empty(); }, kWait));
        const auto published = server->rooms().participant(kRoom, bob->sid())->tracks();
        for (const auto& t : published) {
            ASSERT_TRUE(alice.recorder->waitFor("subscribed:" + bob->sid() + "/" + t.sid(), kWait));
            tracksBefore.insert(t.sid());
        }
    }
    auto held = hold(isResume);
    auto old = sessionOf(aliceSid);
    ASSERT_TRUE(old);
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    alice.recorder->clear();
    old->drop();
    ASSERT_TRUE(held->waitUntilHeld());
    GetParam().change(*this, bob);
    held->release();

    ASSERT_TRUE(alice.recorder->waitFor("state:connected<-reconnecting", kWait));
    // Who is there, as whom, publishing what: as the server has it.
    const auto expected = atServerBut(aliceSid);
    std::set<std::string> expectedSids;
    for (const auto& p : expected) expectedSids.insert(p.sid());
    auto agrees = [&] {
        if (alice.remoteSids() != expectedSids) return false;
        auto remotes = alice.room->remoteParticipants();
        for (const auto& info : expected) {
            const auto& remote = remotes.at(info.sid());
            if (remote->identity() != info.identity()) return false;
            std::set<std::string> tracks;
            for (const auto& [sid, publication] : remote->tracks()) tracks.insert(sid);
            std::set<std::string> published;
            for (const auto& t : info.tracks()) published.insert(t.sid());
            if (tracks != published) return false;
        }
        return true;
    };
    EXPECT_TRUE(waitUntil(agrees, kWait))
        << "alice has " << ::testing::PrintToString(alice.remoteSids()) << ", the server "
        << ::testing::PrintToString(expectedSids);
    for (const auto& info : expected) {
        for (const auto& t : info.tracks()) {
            if (tracksBefore.count(t.sid())) continue;
            EXPECT_TRUE(alice.recorder->waitFor("subscribed:" + info.sid() + "/" + t.sid(), kWait));
        }
    }
    // The server forwards her exactly the tracks the others publish now: none that went while she
    // was away stays on her subscriber connection (a send-only pair in every later offer).
    std::set<std::string> publishedNow;
    for (const auto& info : expected) {
        for (const auto& t : info.tracks()) publishedNow.insert(t.sid());
    }
    auto forwarded = [&] {
        std::set<std::string> out;
        if (auto media = devServer().media()->session(kRoom, aliceSid)) {
            for (const auto& f : media->forwardedTracks()) out.insert(f.trackSid);
        }
        return out;
    };
    EXPECT_TRUE(waitUntil([&] { return forwarded() == publishedNow; }, kWait))
        << "forwarded " << ::testing::PrintToString(forwarded()) << ", published "
        << ::testing::PrintToString(publishedNow);
    // Each departure once, and only those; each participant that arrived joins once, whether the
    // room hears of it while it resumes or after; nobody else joins. (A participant that leaves with
    // tracks is told once the room has unsubscribed from them, which may be after it left the list.)
    std::vector<std::string> leaves;
    for (const auto& sid : before) {
        if (!expectedSids.count(sid)) leaves.push_back("leave:" + sid);
    }
    for (const auto& leave : leaves) EXPECT_TRUE(alice.recorder->waitFor(leave, kWait)) << leave;
    ASSERT_TRUE(alice.recorder->flush(*alice.room));
    EXPECT_EQ(alice.recorder->eventsStartingWith("leave:"), leaves);
    for (const auto& join : alice.recorder->eventsStartingWith("join:")) {
        const auto sid = join.substr(std::string("join:").size());
        EXPECT_TRUE(expectedSids.count(sid) && !before.count(sid)) << join;
        EXPECT_EQ(alice.recorder->count(join), 1u) << join;
    }
    for (const auto& sid : expectedSids) {
        if (!before.count(sid)) {
            EXPECT_EQ(alice.recorder->count("join:" + sid), 1u) << "join:" << sid;
        }
    }
    EXPECT_EQ(alice.recorder->eventsStartingWith("state:"),
              (std::vector<std::string>{"state:reconnecting<-connected", "state:connected<-reconnecting"}));
    EXPECT_EQ(logs.count("Could not subscribe"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ResumeAfterChangesE2ETest,
    ::testing::Values(
        WhileParked{"AParticipantLeaves",
                    [](JoinAndResumeE2ETest& test, const std::shared_ptr<RawParticipant>& bob) {
                        const auto sid = bob->sid();
                        bob->signal->sendLeave().wait(kWait);
                        ASSERT_TRUE(waitUntil([&] { return !test.devServer().rooms().participant(kRoom, sid); }, kWait));
                    }},
        WhileParked{"AParticipantJoinsAndPublishes",
                    [](JoinAndResumeE2ETest& test, const std::shared_ptr<RawParticipant>&) {
                        auto dave = test.raw("dave");
                        dave->connectAll();
                        auto video = dave->publishVideo("camera", 320, 240);
                        ASSERT_TRUE(waitUntil([&] { return test.devServer().media()->publishedTrack(kRoom, video.info.sid()) != nullptr; },
                                              kWait));
                    }},
        WhileParked{"APublishingParticipantLeaves",
                    [](JoinAndResumeE2ETest& test, const std::shared_ptr<RawParticipant>& bob) {
                        const auto sid = bob->sid();
                        bob->signal->sendLeave().wait(kWait);
                        ASSERT_TRUE(waitUntil([&] { return !test.devServer().rooms().participant(kRoom, sid); }, kWait));
                    },
                    bobPublishesCameraAndMicrophone},
        WhileParked{"AParticipantUnpublishes",
                    [](JoinAndResumeE2ETest& test, const std::shared_ptr<RawParticipant>& bob) {
                        auto tracks = test.devServer().media()->publishedTracks(kRoom);
                        ASSERT_FALSE(tracks.empty());
                        const auto gone = tracks.front()->sid();
                        ASSERT_TRUE(test.devServer().media()->unpublish(kRoom, bob->sid(), gone));
                    },
                    bobPublishesCameraAndMicrophone},
        WhileParked{"AParticipantPublishes",
                    [](JoinAndResumeE2ETest& test, const std::shared_ptr<RawParticipant>& bob) {
                        auto video = bob->publishVideo("camera", 320, 240);
                        ASSERT_TRUE(waitUntil([&] { return test.devServer().media()->publishedTrack(kRoom, video.info.sid()) != nullptr; },
                                              kWait));
                    }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelorix::sdk
