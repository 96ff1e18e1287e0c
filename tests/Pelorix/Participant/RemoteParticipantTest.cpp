// A remote participant and its publications without a server: which publication serves a source,
// media of a kind it cannot take, and switching a publication's receive settings on and off.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Publications/PublicationInternals.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Types/Errors.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"

namespace pelorix::sdk {
namespace {

using testing::LogCapture;
using testing::RecordingRoomDelegate;

// Upper limit for the waits in these tests. A wait ends as soon as its result is there, so a large
// value costs time only when something hangs.
constexpr double kWait = 10.0;

// Sets just the four fields these tests depend on; the rest of the message keeps its protobuf
// defaults.
TrackInfo track(const std::string& sid, TrackType type, TrackSource source, const std::string& name) {
    TrackInfo info;
    info.set_sid(sid);
    info.set_type(type);
    info.set_source(source);
    info.set_name(name);
    return info;
}

// Takes the tracks by value so that they can be moved into the message in the given order, which
// matters where a test names a sid twice or relies on which track is met first. The identity is
// derived from the sid: "PA_r" becomes "PA_r-identity".
ParticipantInfo participant(const std::string& sid, std::vector<TrackInfo> tracks) {
    ParticipantInfo info;
    info.set_sid(sid);
    info.set_identity(sid + "-identity");
    for (auto& t : tracks) *info.add_tracks() = std::move(t);
    return info;
}

// Gives each test its own room, never connected to a server, and a delegate that records the
// room's events. Participants are put straight into the room's state by make, and publications
// then come from the track infos.
class RemoteParticipantTest : public ::testing::Test {
protected:
    // Cleans up the room first and then lets the dispatch queues run dry, so that work left over
    // from one test does not run during the next.
    void TearDown() override {
        room->cleanUp(std::nullopt, false).wait(kWait);
        platform::dispatch::DispatchQueue::waitUntilIdle(kWait);
    }

    // Builds the participant from an info and files it in the room's state under the same sid, as
    // no server message will do that here. insert_or_assign replaces an earlier entry, which lets
    // a test call this several times for one sid.
    std::shared_ptr<RemoteParticipant> make(std::vector<TrackInfo> tracks) {
        auto p = RemoteParticipant::make("PA_r", participant("PA_r", std::move(tracks)), room);
        RoomInternals::state(*room).mutate([&](Room::State& s) { s.remoteParticipants.insert_or_assign("PA_r", p); });
        return p;
    }

    // Must stay declared before the room: members are initialized in declaration order, and the
    // room's initializer reads this pointer.
    std::shared_ptr<RecordingRoomDelegate> recorder = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room = Room::make(recorder);
};

// --- Which publication serves a source ------------------------------------------------------------

TEST_F(RemoteParticipantTest, APublicationOfTheSourceComesFirstThenUnknownOnesByKindAndName) {
    using S = Track::Source;
    // Each case lists tracks in the order they are announced and, for each source asked about, the
    // sid that must answer. An empty optional means that no publication serves that source. One
    // track may answer for two sources, as "TR_a" does for both screen-share audio and microphone
    // in the case of two unknown audio tracks.
    const struct {
        std::string name;
        std::vector<TrackInfo> tracks;
        std::vector<std::pair<S, std::optional<std::string>>> answers;  // source -> publication sid
    } cases[] = {
        {"sources given",
         {track("TR_u", VIDEO, UNKNOWN, "camera"), track("TR_c", VIDEO, CAMERA, "x"), track("TR_m", AUDIO, MICROPHONE, "y"),
          track("TR_s", VIDEO, SCREEN_SHARE, "z"), track("TR_sa", AUDIO, SCREEN_SHARE_AUDIO, "w")},
         {{S::camera, "TR_c"}, {S::microphone, "TR_m"}, {S::screenShareVideo, "TR_s"}, {S::screenShareAudio, "TR_sa"},
          {S::unknown, std::nullopt}}},
        {"unknown video: camera unless named screen_share",
         {track("TR_v", VIDEO, UNKNOWN, "anything")},
         {{S::camera, "TR_v"}, {S::screenShareVideo, std::nullopt}, {S::microphone, std::nullopt},
          {S::screenShareAudio, std::nullopt}, {S::unknown, std::nullopt}}},
        {"unknown video named screen_share",
         {track("TR_v", VIDEO, UNKNOWN, "screen_share")},
         {{S::camera, std::nullopt}, {S::screenShareVideo, "TR_v"}, {S::screenShareAudio, std::nullopt}}},
        {"the name is compared exactly",
         {track("TR_v", VIDEO, UNKNOWN, "Screen_Share")},
         {{S::camera, "TR_v"}, {S::screenShareVideo, std::nullopt}}},
        {"unknown audio: any name is a microphone",
         {track("TR_a", AUDIO, UNKNOWN, "music")},
         {{S::microphone, "TR_a"}, {S::screenShareAudio, std::nullopt}, {S::camera, std::nullopt}}},
        {"screen-share audio is named screen_share, not screen_share_audio",
         {track("TR_a", AUDIO, UNKNOWN, "screen_share"), track("TR_b", AUDIO, UNKNOWN, "screen_share_audio")},
         {{S::screenShareAudio, "TR_a"}, {S::microphone, "TR_a"}, {S::screenShareVideo, std::nullopt}}},
        {"a publication of the source wins over an unknown one met first",
         {track("TR_a", VIDEO, UNKNOWN, "cam"), track("TR_b", VIDEO, CAMERA, "cam")},
         {{S::camera, "TR_b"}}},
        {"no publications", {}, {{S::camera, std::nullopt}, {S::microphone, std::nullopt}}},
    };
    // Each case gets a new participant under the same sid, so publications of an earlier case
    // cannot answer for a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make(c.tracks);
        for (const auto& [source, sid] : c.answers) {
            SCOPED_TRACE(std::string(toString(source)));
            auto publication = p->getTrackPublication(source);
            // Presence is settled first and ends the test on a mismatch; after it, a non-null
            // publication guarantees that the expected sid has a value to dereference.
            ASSERT_EQ(publication != nullptr, sid.has_value());
            if (publication) {
                EXPECT_EQ(publication->sid(), *sid);
            }
        }
    }
}

// --- Media of a kind the participant cannot take ----------------------------------------------------

TEST_F(RemoteParticipantTest, MediaOfNoKnownKindFailsWithTheTypeErrorAndRaisesTheFailureEvents) {
    // The publication exists and is a camera, so the failure can come only from the media track. A
    // null track is neither audio nor video, and the error text therefore ends with nothing after
    // "Unsupported type: ".
    auto p = make({track("TR_v", VIDEO, CAMERA, "camera")});
    try {
        p->addSubscribedMediaTrack(nullptr, "TR_v").wait(kWait);
        FAIL() << "must fail";
    } catch (const TrackError& e) {
        EXPECT_EQ(e.kind(), TrackError::Kind::type);
        EXPECT_EQ(e.message().value_or("?"), "Unsupported type: ");
    }
    // The event may arrive after the promise has failed, so it is waited for and not checked at
    // once.
    EXPECT_TRUE(recorder->waitFor("failedToSubscribe:PA_r/TR_v"));
    auto publication = p->getTrackPublication("TR_v");
    EXPECT_EQ(publication->track(), nullptr) << "nothing is attached";
    EXPECT_FALSE(publication->subscribed());
}

// --- Switching the receive settings ----------------------------------------------------------------

TEST_F(RemoteParticipantTest, SetEnabledRefusesWithoutASubscriptionOrWithAdaptiveStream) {
    const std::string refusal = "adaptiveStream must be disabled and track must be subscribed";
    auto p = make({track("TR_v", VIDEO, CAMERA, "camera"), track("TR_w", VIDEO, CAMERA, "camera2")});
    auto publication = p->getTrackPublication("TR_v");
    ASSERT_FALSE(publication->enabled());
    // Asking for the value already in force succeeds even without a subscription, so the
    // comparison with the current value must come before the refusal.
    EXPECT_NO_THROW(publication->setEnabled(false).wait(kWait)) << "already so: nothing to do";
    // Turns the outcome into text that can be compared directly. "no error" and "other kind" are
    // markers that cannot equal the refusal, so a call that succeeds or fails with a different
    // kind of TrackError also fails the check; exceptions of other types pass through and fail the
    // test.
    auto refusedWith = [&](const std::shared_ptr<RemoteTrackPublication>& pub, bool value) -> std::string {
        try {
            pub->setEnabled(value).wait(kWait);
            return "no error";
        } catch (const TrackError& e) {
            return e.kind() == TrackError::Kind::state ? e.message().value_or("") : "other kind";
        }
    };
    EXPECT_EQ(refusedWith(publication, true), refusal) << "no media track: not subscribed";
    EXPECT_FALSE(publication->enabled());

    // Subscribed, but the room streams adaptively: the views decide, not the app.
    RoomInternals::state(*room).mutate([](Room::State& s) {
        // The last argument switches adaptive streaming on. It is written into the state directly
        // because the room was already made with other options.
        s.options = RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                                VideoPublishOptions(), AudioPublishOptions(), true);
    });
    auto other = p->getTrackPublication("TR_w");
    // A real media track makes the publication subscribed, so the refusal that follows can come
    // only from adaptive streaming. The second publication is used because the first one stands
    // for the unsubscribed case.
    p->addSubscribedMediaTrack(WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false)), "TR_w").wait(kWait);
    ASSERT_TRUE(other->subscribed());
    EXPECT_EQ(refusedWith(other, true), refusal);
    EXPECT_FALSE(other->enabled());
}

TEST_F(RemoteParticipantTest, SetEnabledSendsTheSettingsAndRestoresThemAllWhenTheSendFails) {
    // The lines checked at the end include debug output, so the capture must be in place at that
    // threshold before setEnabled is called.
    LogCapture logs(LogLevel::debug);
    auto p = make({track("TR_v", VIDEO, CAMERA, "camera")});
    auto publication = p->getTrackPublication("TR_v");
    p->addSubscribedMediaTrack(WebRTCFactory::createVideoTrack(WebRTCFactory::createVideoSource(false)), "TR_v").wait(kWait);
    ASSERT_TRUE(publication->subscribed());
    // A definite size and quality are set besides the flag, so that restoring only the flag, or
    // falling back to fresh settings, would show in the comparison.
    const TrackSettings before(true, Dimensions(320, 180), VideoQuality::medium);
    // Written straight into the state, so preparing the settings does not itself go through
    // setEnabled and attempt a send.
    PublicationInternals::state(*publication).mutate([&](TrackPublication::State& s) { s.trackSettings = before; });

    // The signalling client has no connection here: the send is made and fails.
    try {
        // The flag goes from true to false; a call with true would match the current value and
        // return without sending.
        publication->setEnabled(false).wait(kWait);
        FAIL() << "the send cannot succeed without a connection";
    } catch (const SignalClientError& e) {
        EXPECT_EQ(e.message().value_or("?"), "Not connected");
    }
    // The new settings are in place while the send is tried, so a failure must put the previous
    // ones back as a whole. Otherwise the publication would claim a state the server was never
    // told about.
    EXPECT_EQ(publication->trackSettings(), before) << "enabled, size and quality are all back";
    EXPECT_TRUE(logs.contains("sending track settings... sid: TR_v, settings: " +
                              TrackSettings(false, Dimensions(320, 180), VideoQuality::medium).description()))
        << "the send carries the new flag with the other settings unchanged";
    EXPECT_TRUE(logs.contains("failed to update enabled: false, sid: TR_v, error: "));
}

// --- Building from an info --------------------------------------------------------------------------

// New publications are filed together after the info's tracks are read: a sid the info names twice
// still gives one publication, which takes the later entry, and the others are all filed.
TEST_F(RemoteParticipantTest, AnInfoNamingATrackTwiceGivesOnePublicationWithTheLaterEntry) {
    // "TR_a" comes first and third with another track between, so the repeat must be recognized by
    // sid and not by being adjacent. Three entries give two publications, and "second" wins over
    // "first".
    auto p = make({track("TR_a", VIDEO, CAMERA, "first"), track("TR_b", AUDIO, MICROPHONE, "mic"),
                   track("TR_a", VIDEO, CAMERA, "second")});
    auto tracks = p->tracks();
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_TRUE(tracks.count("TR_a") && tracks.count("TR_b"));
    EXPECT_EQ(tracks["TR_a"]->name(), "second");
    // Lookup by sid and the track map must lead to the same object, not to two publications for
    // one track.
    EXPECT_EQ(p->getTrackPublication("TR_a"), tracks["TR_a"]);
    EXPECT_EQ(tracks["TR_b"]->name(), "mic");
}

// An update keeps the publications whose sids it lists (the same objects), files the new ones and
// drops at once every publication it no longer lists, whatever the order of the sids in either list.
TEST_F(RemoteParticipantTest, AnUpdateKeepsTheListedPublicationsAndDropsTheOthers) {
    // The two lists are the sids of two successive updates. Sids in the second list but not in the
    // first must be created, and those only in the first must be dropped.
    struct Case {
        std::vector<std::string> before, after;
        std::vector<std::string> kept;  // present before and after: the same publication object
    };
    // In the third case, "TR_b", "TR_a" is followed by "TR_a", "TR_a", "TR_d": "TR_a" keeps its
    // object despite being listed twice, "TR_d" is new and "TR_b" goes. The empty second list must
    // drop everything.
    const Case cases[] = {
        {{"TR_a", "TR_b", "TR_c"}, {"TR_c", "TR_a"}, {"TR_a", "TR_c"}},
        {{"TR_a", "TR_b"}, {}, {}},
        {{"TR_b", "TR_a"}, {"TR_a", "TR_a", "TR_d"}, {"TR_a"}},
        {{"TR_a"}, {"TR_a", "TR_b"}, {"TR_a"}},
        {{"TR_c", "TR_b", "TR_a"}, {"TR_x", "TR_y"}, {}},
        // A list longer than a handful of tracks.
        {{"TR_a", "TR_b", "TR_c"},
         {"TR_20", "TR_19", "TR_18", "TR_17", "TR_16", "TR_15", "TR_14", "TR_13", "TR_12", "TR_11", "TR_10",
          "TR_c",  "TR_9",  "TR_8",  "TR_7",  "TR_6",  "TR_5",  "TR_4",  "TR_3",  "TR_2",  "TR_a"},
         {"TR_a", "TR_c"}},
    };
    // Names follow from the sid, so a track listed in both updates arrives with unchanged details
    // and only its presence varies.
    auto infoWith = [](const std::vector<std::string>& sids) {
        std::vector<TrackInfo> tracks;
        for (const auto& sid : sids) tracks.push_back(track(sid, VIDEO, CAMERA, sid + "-name"));
        return participant("PA_r", std::move(tracks));
    };
    for (const auto& c : cases) {
        // Starts without tracks so that the first list also goes through updateFromInfo, the path
        // under test, and not through construction.
        auto p = make({});
        p->updateFromInfo(infoWith(c.before));
        // This copy of the map is taken before the second update and still holds the old
        // publications, which lets the objects be compared afterwards.
        auto before = p->tracks();
        p->updateFromInfo(infoWith(c.after));
        auto after = p->tracks();
        // Sets drop repeats and order, so "TR_a", "TR_a", "TR_d" expects exactly two publications.
        std::set<std::string> expected(c.after.begin(), c.after.end());
        std::set<std::string> actual;
        for (const auto& [sid, publication] : after) actual.insert(sid);
        EXPECT_EQ(actual, expected) << "after " << c.after.size() << " sids";
        // Compares pointers, not contents: a publication dropped and made again under the same sid
        // would fail here. A missing sid fails too, since indexing the map yields null for it.
        for (const auto& sid : c.kept) EXPECT_EQ(after[sid], before[sid]) << sid;
        for (const auto& [sid, publication] : before) {
            // Dropped publications must be gone from lookup as soon as the update returns; nothing
            // is waited for.
            if (!expected.count(sid)) EXPECT_EQ(p->getTrackPublication(sid), nullptr) << sid;
        }
        // The next case replaces this participant in the room's state, after which the cleanup in
        // TearDown no longer reaches it through the room, so it is cleaned up here.
        p->cleanUp(false).wait(kWait);
    }
}

// The participant's and its publications' queues are made on first use: every thread that asks at
// once gets the same queue, with its label.
TEST_F(RemoteParticipantTest, QueuesMadeOnFirstUseAreOneQueueForEveryThread) {
    auto p = make({track("TR_a", VIDEO, CAMERA, "cam")});
    auto publication = p->getTrackPublication("TR_a");
    ASSERT_NE(publication, nullptr);
    constexpr int kThreads = 4;
    // Both are sized before any thread starts: each thread writes only its own index, so no lock
    // is needed and nothing is reallocated under a running thread.
    std::vector<const platform::dispatch::DispatchQueue*> participantQueues(kThreads), publicationQueues(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes while the threads run;
        // everything else is shared by reference and outlives them.
        threads.emplace_back([&, i] {
            // No earlier line of this test asks for either queue, so the threads may race to make
            // it. If two threads each made one, the pointers would differ.
            participantQueues[i] = ParticipantInternals::queue(*p).get();
            publicationQueues[i] = PublicationInternals::queue(*publication).get();
        });
    }
    // Joining makes the writes of all threads visible before the results are compared.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(participantQueues[i], nullptr);
        EXPECT_EQ(participantQueues[i], participantQueues[0]);
        EXPECT_EQ(publicationQueues[i], publicationQueues[0]);
    }
    // A participant and its publication must not share a queue, and the labels tell the two apart.
    EXPECT_NE(participantQueues[0], publicationQueues[0]);
    EXPECT_EQ(ParticipantInternals::queue(*p)->label(), "PelorixSDK.participant");
    EXPECT_EQ(PublicationInternals::queue(*publication)->label(), "PelorixSDK.publication");
}

}  // namespace
}  // namespace pelorix::sdk
