// A participant that leaves while one of its tracks is still being set up for another: the server's
// signalling sessions over a socket played by the test, their media sessions, the router and the
// registry, with a client peer connection answering the subscriber's offers. Once the others hear
// of the departure, no offer they get carries the departed participant's track. Also a participant
// whose socket ended: a newcomer hears of it with its tracks, and a second join of its identity
// (or of a connected one's) replaces it, and the others hear of its departure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "devserver/MediaRouter.h"
#include "devserver/MediaSession.h"
#include "devserver/RoomRegistry.h"
#include "devserver/SignalSession.h"
#include "platform/webrtc/RTCPeerConnection.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/EventLog.h"
#include "support/Wait.h"

namespace pelorix::devserver {
namespace {

using platform::webrtc::RTCMediaConstraints;
using platform::webrtc::RTCPeerConnection;
using platform::webrtc::RTCSessionDescription;

// A pong with this value, relayed through a participant's media session, holds that session's queue
// in the socket's write until the test lets it go.
constexpr int64_t kHoldMarker = -424242;

// A signalling session whose socket the test plays: the responses written to it are kept, a write
// of the hold marker waits to be released, and the test ends the socket itself. Subscriber offers
// are answered by a client peer connection of its own.
class PlayedSession : public SignalSession {
public:
    static std::shared_ptr<PlayedSession> join(const SessionContext& context, const std::string& identity) {
        auto snapshot = SignalSession::admit(context, "room1", identity, identity, false);
        SessionInfo info{identity, identity, "room1", snapshot.participant.sid(), {}};
        auto session = std::shared_ptr<PlayedSession>(new PlayedSession(context, std::move(info), std::move(snapshot)));
        session->client = pelorix::sdk::WebRTCFactory::createPeerConnection(platform::webrtc::RTCConfiguration(),
                                                                            RTCMediaConstraints());
        session->started();
        return session;
    }
    ~PlayedSession() override {
        release();
        closeClient();
    }
    // Closes the client's peer connection from the calling thread. An answer still under way may
    // hold the session last; its release must not be what closes the connection, as that would
    // run inside libwebrtc's own callback, which cannot take it.
    void closeClient() {
        if (client) client->close();
    }

    void send(const SignalRequest& request) { handleFrame(request.SerializeAsString(), false); }
    // The socket ends (after the leave request, as a client's does).
    void end() { handleEnded(); }

    void hold() {
        SignalResponse marker;
        marker.set_pong(kHoldMarker);
        media()->signal(marker);
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; }));
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    pelorix::testing::EventLog<SignalResponse> written;
    std::atomic<int> answers{0};

    // Every answer sent so far has been applied by the server: no subscriber offer is outstanding.
    ::testing::AssertionResult waitUntilAnswersApplied() {
        auto result = pelorix::testing::waitUntil([&] {
            auto c = media()->counters();
            return answers.load() > 0 && c.candidatesAdded + c.candidatesRefused >= answers.load();
        });
        // The candidate is taken in the job that applied the answer: once through the queue, that job is over.
        media()->forwardedTracks();
        return result;
    }

protected:
    using SignalSession::SignalSession;

    void writeFrame(std::string bytes, bool) override {
        SignalResponse response;
        if (!response.ParseFromString(bytes)) return;
        if (response.has_pong() && response.pong() == kHoldMarker) {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            return;
        }
        written.record(response);
        if (response.has_offer()) answer(response.offer());
    }
    void closeFrame(uint16_t, std::string) override {}
    void dropSocket() override {}

private:
    // Answers on libwebrtc's threads; the server makes its next offer only once this one is answered.
    void answer(const pelorix::SessionDescription& offer) {
        std::weak_ptr<SignalSession> weak = weak_from_this();
        auto pc = client;
        pc->setRemoteDescription(RTCSessionDescription(platform::webrtc::RTCSdpType::offer, offer.sdp()),
                                 [weak, pc](std::exception_ptr error) {
            if (error) return;
            pc->answer(RTCMediaConstraints(), [weak, pc](std::optional<RTCSessionDescription> made, std::exception_ptr) {
                if (!made) return;
                pc->setLocalDescription(*made, [weak, made](std::exception_ptr error) {
                    auto self = std::static_pointer_cast<PlayedSession>(weak.lock());
                    if (error || !self) return;
                    SignalRequest request;
                    request.mutable_answer()->set_type("answer");
                    request.mutable_answer()->set_sdp(made->sdp);
                    self->send(request);
                    // A candidate after it: the server applies (or refuses) it once the answer is in.
                    SignalRequest trickle;
                    trickle.mutable_trickle()->set_target(pelorix::SUBSCRIBER);
                    trickle.mutable_trickle()->set_candidateinit(
                        R"({"candidate": "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "sdpMLineIndex": 0})");
                    self->send(trickle);
                    self->answers.fetch_add(1);
                });
            });
        });
    }

    std::shared_ptr<RTCPeerConnection> client;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// Whether an offer sends the track: a media section that names it and sends (a section whose
// track was removed stays, inactive, with its old names).
bool offersTrack(const std::string& sdp, const std::string& trackSid) {
    size_t at = sdp.find("\nm=");
    while (at != std::string::npos) {
        const size_t next = sdp.find("\nm=", at + 1);
        const std::string section = sdp.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const bool sends = section.find("a=sendonly") != std::string::npos || section.find("a=sendrecv") != std::string::npos;
        if (sends && section.find(" " + trackSid + "\r\n") != std::string::npos) return true;
        at = next;
    }
    return false;
}

bool isDepartureOf(const SignalResponse& r, const std::string& sid) {
    if (!r.has_update()) return false;
    const auto& infos = r.update().participants();
    return std::any_of(infos.begin(), infos.end(), [&](const pelorix::ParticipantInfo& info) {
        return info.sid() == sid && info.state() == pelorix::ParticipantInfo::DISCONNECTED;
    });
}

class DepartureForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.registry = registry;
        context.media = router;
        context.resumable = std::make_shared<ResumableMedia>();
        context.sessionOf = [this](const std::string& room, const std::string& sid,
                                   uint64_t owner) -> std::shared_ptr<SignalSession> {
            for (const auto& session : played) {
                if (session->info().room == room && session->info().participantSid == sid &&
                    session->joinSnapshot().owner == owner && !session->hasEnded())
                    return session;
            }
            return nullptr;
        };
        bob = join("bob");
        ASSERT_TRUE(bob->waitUntilAnswersApplied());
        alice = join("alice");
    }
    void TearDown() override {
        bob->release();
        for (const auto& session : played) session->closeClient();
        router->closeAll();
    }

    // alice's add-track request, answered: the track the server lists for her.
    pelorix::TrackInfo addCameraTrack() {
        SignalRequest request;
        request.mutable_add_track()->set_cid("camera");
        request.mutable_add_track()->set_name("camera");
        request.mutable_add_track()->set_type(pelorix::VIDEO);
        request.mutable_add_track()->set_width(160);
        request.mutable_add_track()->set_height(90);
        alice->send(request);
        auto info = registry->participant("room1", alice->info().participantSid);
        return info && info->tracks_size() == 1 ? info->tracks(0) : pelorix::TrackInfo();
    }
    // Her media for it as her media session would publish it on arrival.
    std::shared_ptr<PublishedTrack> mediaOf(const pelorix::TrackInfo& info) {
        auto track = std::make_shared<PublishedTrack>();
        track->room = "room1";
        track->participantSid = alice->info().participantSid;
        track->info = info;
        track->video[""] = pelorix::sdk::WebRTCFactory::createVideoTrack(pelorix::sdk::WebRTCFactory::createVideoSource(false));
        return track;
    }
    void leave(PlayedSession& session) {
        SignalRequest request;
        request.mutable_leave();
        session.send(request);
        session.end();
    }

    std::shared_ptr<PlayedSession> join(const std::string& identity) {
        auto session = PlayedSession::join(context, identity);
        played.push_back(session);
        return session;
    }
    // alice's camera, listed and its media arrived, and bob told of it.
    pelorix::TrackInfo publishCamera() {
        const auto track = addCameraTrack();
        if (track.sid().empty()) return track;
        router->publish(mediaOf(track));
        EXPECT_TRUE(bobKnowsHerTrack());
        return track;
    }
    // bob got the participant update that lists alice's one track.
    ::testing::AssertionResult bobKnowsHerTrack() {
        const std::string aliceSid = alice->info().participantSid;
        auto known = bob->written.waitUntil([&](auto& r) {
            return std::any_of(r.begin(), r.end(), [&](auto& x) {
                return x.has_update() && x.update().participants(0).sid() == aliceSid &&
                       x.update().participants(0).tracks_size() == 1;
            });
        });
        return known ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "bob does not know her track";
    }

    std::shared_ptr<RoomRegistry> registry = std::make_shared<RoomRegistry>();
    std::shared_ptr<MediaRouter> router = std::make_shared<MediaRouter>(registry);
    SessionContext context;
    std::vector<std::shared_ptr<PlayedSession>> played;
    std::shared_ptr<PlayedSession> bob, alice;
};

bool isJoin(const SignalResponse& r) { return r.has_join(); }

TEST_F(DepartureForwardingTest, ANewcomerDuringADepartureWindowIsToldOfTheParkedParticipantWithItsTracks) {
    const auto track = publishCamera();
    ASSERT_FALSE(track.sid().empty());
    const std::string aliceSid = alice->info().participantSid;
    // Her socket ends without a leave: she may resume, and her track stays published.
    alice->end();

    auto carol = join("carol");
    ASSERT_TRUE(carol->written.waitUntil([](auto& r) { return std::any_of(r.begin(), r.end(), isJoin); }));
    const auto written = carol->written.events();
    const auto join = std::find_if(written.begin(), written.end(), isJoin)->join();
    std::map<std::string, std::vector<std::string>> listed;  // identity -> track sids
    for (const auto& other : join.other_participants()) {
        auto& tracks = listed[other.identity()];
        for (const auto& t : other.tracks()) tracks.push_back(t.sid());
    }
    EXPECT_EQ(listed, (std::map<std::string, std::vector<std::string>>{{"alice", {track.sid()}}, {"bob", {}}}));
    // Her media reach carol under the participant the join response named.
    ASSERT_TRUE(carol->written.waitUntil([&](auto& r) {
        return std::any_of(r.begin(), r.end(), [&](auto& x) { return x.has_offer() && offersTrack(x.offer().sdp(), track.sid()); });
    }));
    EXPECT_TRUE(std::any_of(join.other_participants().begin(), join.other_participants().end(),
                            [&](const auto& p) { return p.sid() == aliceSid; }));
}

// Whether the first alice is connected or waits to resume when the second joins.
class SecondJoinOfAnIdentity : public DepartureForwardingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondJoinOfAnIdentity, ReplacesTheFirstAtOnce) {
    const bool parked = GetParam();
    const auto track = publishCamera();
    ASSERT_FALSE(track.sid().empty());
    const std::string firstSid = alice->info().participantSid;
    if (parked) alice->end();

    auto second = join("alice");
    EXPECT_NE(second->info().participantSid, firstSid);

    // The first session, when still connected, is told why it goes, and may not come back.
    const auto leaves = [](const std::vector<SignalResponse>& r) {
        std::vector<std::pair<bool, int>> out;
        for (const auto& x : r) {
            if (x.has_leave()) out.emplace_back(x.leave().can_reconnect(), x.leave().reason());
        }
        return out;
    };
    if (parked) {
        EXPECT_TRUE(leaves(alice->written.events()).empty());
    } else {
        EXPECT_EQ(leaves(alice->written.events()),
                  (std::vector<std::pair<bool, int>>{{false, pelorix::DUPLICATE_IDENTITY}}));
    }
    // bob hears of the first one's departure before the second one's arrival; her track is gone.
    const std::string secondSid = second->info().participantSid;
    auto departureThenArrival = [&](const std::vector<SignalResponse>& r) {
        auto departure = std::find_if(r.begin(), r.end(), [&](auto& x) { return isDepartureOf(x, firstSid); });
        return departure != r.end() && std::any_of(departure, r.end(), [&](auto& x) {
                   return x.has_update() && x.update().participants(0).sid() == secondSid;
               });
    };
    EXPECT_TRUE(bob->written.waitUntil(departureThenArrival));
    EXPECT_FALSE(router->publishedTrack("room1", track.sid()));
    EXPECT_TRUE(pelorix::testing::waitUntil([&] { return bob->media()->forwardedTracks().empty(); }));

    // The second's join response lists bob alone; the room has bob and the second alice.
    ASSERT_TRUE(second->written.waitUntil([](auto& r) { return std::any_of(r.begin(), r.end(), isJoin); }));
    const auto written = second->written.events();
    const auto join = std::find_if(written.begin(), written.end(), isJoin)->join();
    ASSERT_EQ(join.other_participants_size(), 1);
    EXPECT_EQ(join.other_participants(0).identity(), "bob");
    std::vector<std::string> sids;
    for (const auto& p : registry->participants("room1")) sids.push_back(p.sid());
    std::sort(sids.begin(), sids.end());
    std::vector<std::string> expected{bob->info().participantSid, secondSid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sids, expected);
    EXPECT_TRUE(registry->departed("room1").empty());

    // The first session's end afterwards changes nothing for the others.
    if (!parked) alice->end();
    EXPECT_TRUE(registry->participant("room1", secondSid));
    const auto departures = bob->written.events();
    EXPECT_EQ(std::count_if(departures.begin(), departures.end(), [&](auto& x) { return isDepartureOf(x, firstSid); }), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondJoinOfAnIdentity, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Parked" : "Connected"; });

// Where bob's session stands with her track when she leaves.
enum class Stage {
    offerBeingMade,  // it took the track up and asked for an offer that is not sent yet
    notTakenUp,      // the router handed it the track, and it has not taken it up yet
};

class DepartureDuringForwardSetUp : public DepartureForwardingTest, public ::testing::WithParamInterface<Stage> {};

TEST_P(DepartureDuringForwardSetUp, NoOfferAfterTheDepartureCarriesTheDepartedParticipantsTrack) {
    const auto track = addCameraTrack();
    ASSERT_FALSE(track.sid().empty());
    const std::string aliceSid = alice->info().participantSid;
    ASSERT_TRUE(bobKnowsHerTrack());

    // Her media arrives while bob's session is at the stage, and is held there; she leaves.
    if (GetParam() == Stage::offerBeingMade) {
        router->publish(mediaOf(track));
        bob->hold();
    } else {
        bob->hold();
        router->publish(mediaOf(track));
    }
    leave(*alice);
    EXPECT_FALSE(router->publishedTrack("room1", track.sid()));
    bob->release();
    // One more offer, asked for after her departure reached bob's session.
    bob->media()->negotiateSubscriber(false);

    // bob hears of her departure; no offer he gets after it (each one answered) sends her track: an
    // offer that was being made when she left goes before the departure.
    auto departureThenOffer = [&](const std::vector<SignalResponse>& r) {
        auto departure = std::find_if(r.begin(), r.end(), [&](auto& x) { return isDepartureOf(x, aliceSid); });
        return departure != r.end() && std::any_of(departure, r.end(), [](auto& x) { return x.has_offer(); });
    };
    ASSERT_TRUE(bob->written.waitUntil(departureThenOffer));
    const auto written = bob->written.events();
    auto departure = std::find_if(written.begin(), written.end(), [&](auto& x) { return isDepartureOf(x, aliceSid); });
    if (GetParam() == Stage::offerBeingMade) {
        EXPECT_TRUE(std::any_of(written.begin(), departure, [&](auto& x) {
            return x.has_offer() && offersTrack(x.offer().sdp(), track.sid());
        })) << "the offer being made when she left sends her track, and goes first";
    }
    for (auto it = departure; it != written.end(); ++it) {
        if (it->has_offer()) {
            EXPECT_FALSE(offersTrack(it->offer().sdp(), track.sid())) << it->offer().sdp();
        }
    }
    EXPECT_TRUE(bob->media()->forwardedTracks().empty());
}

INSTANTIATE_TEST_SUITE_P(Stages, DepartureDuringForwardSetUp, ::testing::Values(Stage::offerBeingMade, Stage::notTakenUp),
                         [](const ::testing::TestParamInfo<Stage>& info) {
                             return info.param == Stage::offerBeingMade ? "OfferBeingMade" : "NotTakenUp";
                         });

}  // namespace
}  // namespace pelorix::devserver
