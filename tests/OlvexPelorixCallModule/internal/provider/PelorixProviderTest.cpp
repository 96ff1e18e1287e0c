// The call provider over a room without a server: the room is put in the connected state and fed
// participant updates and media tracks as the signalling client and the engine would deliver them;
// timed steps run on the manual clock. Host callbacks are recorded with their thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Pelorix/Publications/PublicationInternals.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Track/TrackInternals.h"
#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPController.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Types/Options/BufferCaptureOptions.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/Clock.h"
#include "platform/host/Logger.h"
#include "platform/host/ProviderRegistry.h"
#include "platform/host/testing/RecordingCallModuleDelegate.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIView.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/EngineTestSupport.h"
#include "support/EventLog.h"
#include "support/RecordingRoomDelegate.h"

using pelorix::sdk::ParticipantInternals;
using pelorix::sdk::PublicationInternals;
using pelorix::sdk::RoomInternals;
using pelorix::sdk::TrackInternals;

namespace olvex::callmodule {
namespace {

using olvex::core::RecordingCallModuleDelegate;
using pelorix::ParticipantInfo;
using pelorix::sdk::ConnectionState;
using pelorix::sdk::Room;
using pelorix::sdk::Track;
using platform::dispatch::DispatchQueue;
using Calls = std::vector<std::string>;

// Host log lines, for the life of the object.
class HostLog {
public:
    // The observer captures this, so the object must outlive its registration. The destructor
    // takes the observer away before log_ is destroyed; without that, a later host log line would
    // be recorded into a dead object.
    HostLog() {
        olvex::core::Logger::setObserver(
            [this](const std::string&, const std::string& message) { log_.record(message); });
    }
    ~HostLog() { olvex::core::Logger::setObserver(nullptr); }
    std::vector<std::string> lines() const { return log_.events(); }
    // The lines that contain `text`.
    size_t count(const std::string& text) const {
        // The count is made inside the read, on the recorded lines themselves. It counts lines and
        // not occurrences, so a line that holds the text twice adds one.
        return log_.read([&](const std::vector<std::string>& lines) {
            return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            }));
        });
    }

private:
    pelorix::testing::EventLog<> log_;
};

// Fields other than the id and the type keep their protobuf defaults, so a track starts unmuted. A
// test that needs a muted one sets the flag on the returned value.
pelorix::TrackInfo trackInfo(const std::string& sid, pelorix::TrackType type) {
    pelorix::TrackInfo track;
    track.set_sid(sid);
    track.set_type(type);
    return track;
}

// Drives the provider from the room's inner side. A test normally calls announce() to make a
// participant with its publications, then deliver() to attach media to one of them, and then reads
// the callbacks from host. These helpers settle before they return, so a check may follow at once;
// code that calls the provider or the internals directly has to settle or wait itself where the
// effect is asynchronous.
class PelorixProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The provider gets loopback connect options. initSession() makes the room on the given
        // URL, but SetUp never asks for a connection, so the room stays offline.
        provider = PelorixProvider::make(host, SessionOptions{pelorix::testing::loopbackConnectOptions(), std::nullopt});
        ASSERT_TRUE(provider->initSession("ws://127.0.0.1:9"));
        room = provider->room();
        ASSERT_NE(room, nullptr);
        room->add(roomEvents);
        // The engine's state is written directly instead of going through a connect. The change
        // still travels as a real one would: the provider hears it from the room and reports
        // didSessionConnected, which is awaited below.
        RoomInternals::engine(*room)->state().mutate([](pelorix::sdk::Engine::State& s) { s.connectionState = ConnectionState::connected(); });
        settle();
        ASSERT_TRUE(host->waitFor("didSessionConnected"));
        // Clearing comes after the wait, so the connected callback of the set-up cannot slip into
        // a test's record. Tests that compare the whole call list rely on starting from an empty
        // one.
        host->clear();
    }
    void TearDown() override {
        // Cleans the fixture's room even when the provider has dropped it or moved on to another.
        // The null check matters because GoogleTest runs TearDown also after a fatal failure in
        // SetUp, when room may not have been set.
        if (room) room->cleanUp(std::nullopt, false).wait(10);
        settle();
    }

    // Lets the room's events, the participants' events and the main-queue steps run.
    void settle() {
        // The order follows the way events spread: the room's first, then the participants', then
        // the main queue, since each stage can queue work for the next. A failed flush ends this
        // helper with a recorded failure but does not by itself return from the calling test.
        if (room) {
            ASSERT_TRUE(roomEvents->flush(*room));
        }
        // Without a room the conditional yields an empty container of the same type, so the loop
        // body does not run and the main queue is still drained.
        for (const auto& [sid, participant] : room ? room->remoteParticipants() : decltype(room->remoteParticipants()){}) {
            // An empty notification and then an empty synchronous block are sent through the
            // participant's own queues. They do nothing themselves; they are there so that events
            // raised before them are handled before the helper goes on.
            ParticipantInternals::delegates(*participant).notify([](pelorix::sdk::ParticipantDelegate&) {});
            ParticipantInternals::queue(*participant)->sync([] {});
        }
        DispatchQueue::waitUntilIdle(10);
    }
    void advance(double seconds) {
        // Moving the manual clock makes timed work due, and settling then lets it run. Delays add
        // up over calls: advance(0.9) followed by advance(0.1) reaches a step set for one second.
        clock.advance(seconds);
        settle();
    }

    // A remote participant announced by the server, with the given tracks.
    void announce(const std::string& sid, const std::string& identity, const std::vector<pelorix::TrackInfo>& tracks) {
        // Used for a first join and for later updates alike: a second call with the same sid
        // describes the same participant anew, for example with a muted microphone or a new
        // camera. The state field stays at its default, which is what sets this message apart from
        // a leave.
        ParticipantInfo info;
        info.set_sid(sid);
        info.set_identity(identity);
        for (const auto& track : tracks) *info.add_tracks() = track;
        RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                                std::vector<ParticipantInfo>{info});
        settle();
    }
    // The server announces that a remote participant has left.
    void announceLeave(const std::string& sid, const std::string& identity) {
        ParticipantInfo left;
        left.set_sid(sid);
        left.set_identity(identity);
        // This state is what turns the same kind of participant update into a leave. No tracks are
        // listed; the room drops those it still holds for the participant, and afterwards
        // remote(sid) gives null.
        left.set_state(ParticipantInfo::DISCONNECTED);
        RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                                std::vector<ParticipantInfo>{left});
        settle();
    }
    // The media of a remote track arrives on the subscriber connection.
    void deliver(const std::string& participantSid, const std::string& trackSid, bool video = true) {
        // Makes a fresh local media track and hands it to the room as if it had come from the
        // subscriber connection. No frames flow through it, so a track delivered here has no
        // rendered size unless a test sets one.
        auto& factory = pelorix::sdk::WebRTCFactory::peerConnectionFactory();
        std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> media;
        if (video) {
            media = pelorix::sdk::WebRTCFactory::createVideoTrack(pelorix::sdk::WebRTCFactory::createVideoSource(false));
        } else {
            media = pelorix::sdk::WebRTCFactory::createAudioTrack(pelorix::sdk::WebRTCFactory::createAudioSource(std::nullopt));
        }
        // The stream id carries both sids joined by a bar, for example "PA_bob|TR_cam". The room
        // matches the media to the announced publication by it, so both parts must equal the
        // announced ones for a subscription to succeed.
        RoomInternals::engineDelegate(*room).engineDidAddTrack(*RoomInternals::engine(*room), media,
                                                               {factory.mediaStream(participantSid + "|" + trackSid)});
        settle();
    }
    std::shared_ptr<pelorix::sdk::RemoteParticipant> remote(const std::string& sid) {
        // The lookup and the access use one local copy of the participants, so a participant that
        // leaves in between cannot make at() throw.
        auto all = room->remoteParticipants();
        return all.count(sid) ? all.at(sid) : nullptr;
    }
    std::shared_ptr<Track> remoteTrack(const std::string& sid, const std::string& trackSid) {
        // Null stands for three cases: no such participant, no such publication, or a publication
        // without media. Tests that need the track's id after an unpublish fetch the track first
        // and keep it, because this lookup goes through the publication.
        auto participant = remote(sid);
        auto publication = participant ? participant->getTrackPublication(trackSid) : nullptr;
        return publication ? publication->track() : nullptr;
    }
    // Gives the recorded callbacks in order as text, such as "didParticipantAvailable(bob, true)".
    // Comparing the whole list also catches callbacks that should not have come.
    Calls names() const {
        Calls all;
        for (const auto& call : host->calls()) all.push_back(call.text());
        return all;
    }
    std::shared_ptr<platform::uikit::UIView> newView() { return provider->newVideoView(); }

    // Members are destroyed in reverse order, so the room and the provider go first, while the
    // recorders, the log observer and the manual clock are still there for whatever their
    // destruction sets off.
    platform::dispatch::ScopedManualClock clock;
    HostLog log;
    std::shared_ptr<RecordingCallModuleDelegate> host = std::make_shared<RecordingCallModuleDelegate>();
    std::shared_ptr<pelorix::testing::RecordingRoomDelegate> roomEvents =
        std::make_shared<pelorix::testing::RecordingRoomDelegate>();
    std::shared_ptr<PelorixProvider> provider;
    // A reference of the fixture's own. It keeps the first room alive after the provider has let
    // go of it, which lets tests watch that room's later events and lets TearDown clean it up.
    std::shared_ptr<Room> room;
};

// --- Host operations ----------------------------------------------------------------------------

TEST(PelorixProviderRegistryTest, TheHostMakesTheProviderByItsRuntimeName) {
    // Registration has to come before the lookup, since it is what makes the name known to the
    // registry. The last check shows that the class part of the name counts too: another class
    // name under the same module gives null.
    registerCallModule();
    auto host = std::make_shared<RecordingCallModuleDelegate>();
    auto provider = olvex::core::ProviderRegistry::makePelorix("OlvexPelorixCallModule.PelorixProvider", host);
    ASSERT_NE(provider, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<PelorixProvider>(provider), nullptr);
    EXPECT_EQ(olvex::core::ProviderRegistry::make("OlvexPelorixCallModule.Other", host), nullptr);
}

TEST(PelorixProviderSessionTest, OperationsWithoutARoomAnswerAsDocumented) {
    auto host = std::make_shared<RecordingCallModuleDelegate>();
    auto provider = PelorixProvider::make(host);
    // No server URL yet.
    EXPECT_FALSE(provider->connectToSession("token"));
    // The answers without a room differ by operation: subscribing says true although there is
    // nothing to subscribe to, while connecting without a URL and cycling the camera say false.
    EXPECT_TRUE(provider->subscribeToStream("any"));
    EXPECT_FALSE(provider->cycleVideo());
    provider->publishAudio(true);   // nothing to publish in: not reported as published
    provider->publishAudio(false);
    provider->publishVideo(true);   // a log line only
    provider->publishVideo(false);
    provider->publishScreen(true);  // nothing
    // Five publish calls leave just two callbacks, one for audio and one for video, and both carry
    // false. A request to switch something on must not be reported as done while there is no room
    // to publish in.
    EXPECT_EQ(host->calls().size(), 2u);
    EXPECT_EQ(host->calls()[0].text(), "emitAudioPublishedChanged(false)");
    EXPECT_EQ(host->calls()[1].text(), "emitVideoPublishedChanged(false)");
    EXPECT_EQ(provider->localCapturer(), nullptr);

    // After a disconnect the URL stays: connecting answers true and connects a new room on it (here
    // a port that refuses, so that connect ends the new session again).
    ASSERT_TRUE(provider->initSession("ws://127.0.0.1:9"));
    provider->disconnect();
    EXPECT_EQ(provider->room(), nullptr);
    EXPECT_EQ(host->matching("didSessionDisconnected").size(), 1u);
    EXPECT_TRUE(provider->connectToSession("token"));
    EXPECT_TRUE(host->waitFor("setVideoAreaWaitingIndicator", {"true"})) << host->calls().size();
    // The last argument is the number of calls to wait for. The first came from disconnect()
    // above, so the second can only come from the new session, whose connection attempt was
    // refused.
    EXPECT_TRUE(host->waitFor("didSessionDisconnected", {}, 10.0, 2));
}

TEST(PelorixProviderSessionTest, CameraResolutionFollowsInitPublisherAndFallsBackToHigh) {
    struct Case {
        const char* raw;
        olvex::core::MobileCameraResolution expected;
    };
    // The names are matched with their case: "LOW" selects the low resolution, while "low" is
    // unknown and falls back to HIGH.
    const Case cases[] = {{"LOW", olvex::core::MobileCameraResolution::LOW},
                          {"MEDIUM", olvex::core::MobileCameraResolution::MEDIUM},
                          {"HIGH", olvex::core::MobileCameraResolution::HIGH},
                          {"low", olvex::core::MobileCameraResolution::HIGH},
                          {"", olvex::core::MobileCameraResolution::HIGH}};
    auto provider = PelorixProvider::make(std::make_shared<RecordingCallModuleDelegate>());
    // HIGH is also the value before any initPublisher() call, so a host that skips that call gets
    // the same resolution as one that passes an unknown name.
    EXPECT_EQ(provider->cameraResolution(), olvex::core::MobileCameraResolution::HIGH);
    for (const auto& c : cases) {
        // Each case starts from LOW. For "low" the value therefore has to move from LOW to HIGH,
        // which shows that an unknown name writes the fallback and does not just keep the previous
        // choice.
        provider->initPublisher(true, true, "me", "LOW");
        provider->initPublisher(false, false, "", c.raw);
        EXPECT_EQ(provider->cameraResolution(), c.expected) << c.raw;
    }
}

TEST(PelorixProviderSessionTest, BlurChosenBeforeTheCameraIsKept) {
    // No session is begun here, so there is neither a room nor a camera: the filter has to be held
    // by the provider itself. Switching the blur off brings back none, the initial value.
    auto provider = PelorixProvider::make(std::make_shared<RecordingCallModuleDelegate>());
    EXPECT_EQ(provider->currentFilter(), FilterType::none);
    provider->changeBackround(true);
    EXPECT_EQ(provider->currentFilter(), FilterType::blur);
    provider->changeBackround(false);
    EXPECT_EQ(provider->currentFilter(), FilterType::none);
}

// --- Which room's events count ------------------------------------------------------------------

TEST_F(PelorixProviderTest, ARoomReplacedByANewSessionCannotEndIt) {
    // Kept so that the first room stays alive and can still send events once the provider has
    // replaced it. Both rooms are real objects; the provider has to tell them apart by identity.
    auto first = room;
    ASSERT_TRUE(provider->initSession("ws://127.0.0.1:9"));
    auto second = provider->room();
    ASSERT_NE(second, first);
    // The first room's late end changes nothing.
    provider->roomDidUpdate(*first, ConnectionState::disconnected(std::nullopt), ConnectionState::connected());
    // The arguments are the new state and then the old one. A late connected event from the
    // replaced room must be ignored just like its end, or the host would take the new session for
    // connected.
    provider->roomDidUpdate(*first, ConnectionState::connected(), ConnectionState::connecting());
    EXPECT_EQ(provider->room(), second);
    EXPECT_TRUE(host->calls().empty()) << ::testing::PrintToString(names());

    // The current room's end does end the session.
    provider->roomDidUpdate(*second, ConnectionState::disconnected(std::nullopt), ConnectionState::connected());
    EXPECT_EQ(provider->room(), nullptr);
    EXPECT_EQ(names(), Calls{"didSessionDisconnected()"});
}

TEST_F(PelorixProviderTest, AHostDisconnectReportsTwiceUnlessANewSessionHasBegun) {
    // The host's own disconnect reports at once and leaves the provider without a room. With no
    // current room, the dropped room's later event is still let through, which gives the second
    // callback; with a newer room in place, as in the second half, the same event is refused.
    provider->disconnect();
    // The dropped room then reaches the disconnected state by its own leave: reported again. (Its
    // report comes when the leave has run, so the test waits for it before going on.)
    ASSERT_TRUE(pelorix::testing::waitUntil([&] { return room->connectionState().isDisconnected(); }));
    settle();
    EXPECT_EQ(names(), (Calls{"didSessionDisconnected()", "didSessionDisconnected()"}));

    // Once a new session has begun, that room no longer counts.
    host->clear();
    provider->disconnect();
    // Clears whatever the repeated disconnect reported, so that the empty list checked below
    // speaks for the late event of the ended room alone.
    host->clear();
    auto ended = room;
    ASSERT_TRUE(provider->initSession("ws://127.0.0.1:9"));
    provider->roomDidUpdate(*ended, ConnectionState::disconnected(std::nullopt), ConnectionState::connected());
    EXPECT_TRUE(host->calls().empty()) << ::testing::PrintToString(names());
    EXPECT_NE(provider->room(), nullptr);
}

TEST_F(PelorixProviderTest, ConnectionStatesBecomeTheWaitingIndicatorAndConnected) {
    // Three changes give two callbacks. Connecting turns the waiting indicator on and connected
    // reports the session, while reconnecting adds nothing, so a short break does not show the
    // host a waiting state.
    provider->roomDidUpdate(*room, ConnectionState::connecting(), ConnectionState::disconnected(std::nullopt));
    provider->roomDidUpdate(*room, ConnectionState::connected(), ConnectionState::connecting());
    provider->roomDidUpdate(*room, ConnectionState::reconnecting(), ConnectionState::connected());
    EXPECT_EQ(names(), (Calls{"setVideoAreaWaitingIndicator(true)", "didSessionConnected()"}));
}

// --- Event mapping ------------------------------------------------------------------------------

TEST(PelorixProviderQualityTest, QualityLevels) {
    using pelorix::sdk::ConnectionQuality;
    EXPECT_EQ(PelorixProvider::qualityLevel(ConnectionQuality::unknown), -1);
    EXPECT_EQ(PelorixProvider::qualityLevel(ConnectionQuality::poor), 0);
    EXPECT_EQ(PelorixProvider::qualityLevel(ConnectionQuality::good), 1);
    EXPECT_EQ(PelorixProvider::qualityLevel(ConnectionQuality::excellent), 2);
    // A value outside the named ones, here 7, takes the same way as unknown. The host can
    // therefore count on a level from -1 to 2.
    EXPECT_EQ(PelorixProvider::qualityLevel(static_cast<ConnectionQuality>(7)), -1);
}

TEST_F(PelorixProviderTest, ARemoteVideoIsAnnouncedAndBecomesThePictureInPictureTrack) {
    // The audio is delivered first on purpose: with the video not there yet, the call list can
    // show that an audio subscription alone adds no callback.
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO), trackInfo("TR_mic", pelorix::AUDIO)});
    deliver("PA_bob", "TR_mic", false);
    // An audio subscription makes no callback (only the join did).
    EXPECT_EQ(names(), Calls{"didParticipantAvailable(bob, true)"});
    deliver("PA_bob", "TR_cam");
    auto track = remoteTrack("PA_bob", "TR_cam");
    ASSERT_NE(track, nullptr);
    ASSERT_TRUE(host->waitFor("didRemoteVideoAvailable", {"bob", track->id(), "true"}));
    // The first remote video also ends the waiting state, with exactly one call. The
    // picture-in-picture choice that follows needs no action by the host: the newly subscribed
    // video takes the place.
    EXPECT_EQ(host->matching("setVideoAreaWaitingIndicator", {"false"}).size(), 1u);
    EXPECT_EQ(provider->currentPipTrack(), track);
    EXPECT_EQ(provider->currentPipTrackPiD(), "bob");
    EXPECT_EQ(log.count("Participant in PiP view has changed: bob"), 1u);
}

// The provider listens to a participant from its first subscribed track until its last one is
// gone. The test sends quality changes before, during and after that span and alternates excellent
// and poor, so that each one is a real change and a missing callback cannot come from an unchanged
// value.
TEST_F(PelorixProviderTest, AParticipantsQualityAndMuteReachTheHostWhileAnyOfItsTracksIsSubscribed) {
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO), trackInfo("TR_mic", pelorix::AUDIO)});
    auto bob = remote("PA_bob");
    ASSERT_NE(bob, nullptr);
    // Not registered yet: a quality change makes no callback.
    ParticipantInternals::delegates(*bob).notify([](pelorix::sdk::ParticipantDelegate&) {});
    pelorix::ConnectionQualityInfo excellent;
    excellent.set_participant_sid("PA_bob");
    excellent.set_quality(pelorix::EXCELLENT);
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<pelorix::ConnectionQualityInfo>{excellent});
    settle();
    EXPECT_TRUE(host->matching("qualityConnectionChanged").empty());

    deliver("PA_bob", "TR_mic", false);
    deliver("PA_bob", "TR_cam");
    // A copy of the earlier message keeps the participant's sid, so only the quality differs. Poor
    // arrives at the host as "0", the level that qualityLevel() gives for it.
    pelorix::ConnectionQualityInfo poor = excellent;
    poor.set_quality(pelorix::POOR);
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<pelorix::ConnectionQualityInfo>{poor});
    ASSERT_TRUE(host->waitFor("qualityConnectionChanged", {"bob", "0"}));

    // Bob mutes his microphone: the host hears the audio track's id and the flag.
    auto mutedMic = trackInfo("TR_mic", pelorix::AUDIO);
    mutedMic.set_muted(true);
    // The same sid announced again is an update of bob and not a second join. Both tracks are
    // listed so that the muted flag is the one difference the room sees.
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO), mutedMic});
    auto mic = remoteTrack("PA_bob", "TR_mic");
    ASSERT_NE(mic, nullptr);
    ASSERT_TRUE(host->waitFor("didMute", {"bob", mic->id(), "true"}));

    // The audio's unsubscription leaves the video: the registration stays.
    bob->unpublish(bob->getTrackPublication("TR_mic"), true).wait(10);
    settle();
    ASSERT_TRUE(host->waitFor("didRemoteStreamDropped", {mic->id()}));
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<pelorix::ConnectionQualityInfo>{excellent});
    // Excellent now reaches the host for the first time, as "2". The same message was sent at the
    // start without effect, so this callback shows that the registration outlived the loss of the
    // audio.
    ASSERT_TRUE(host->waitFor("qualityConnectionChanged", {"bob", "2"}));

    // The video's too leaves nothing subscribed: it ends.
    auto camera = remoteTrack("PA_bob", "TR_cam");
    ASSERT_NE(camera, nullptr);
    bob->unpublish(bob->getTrackPublication("TR_cam"), true).wait(10);
    settle();
    ASSERT_TRUE(host->waitFor("didRemoteStreamDropped", {camera->id()}));
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<pelorix::ConnectionQualityInfo>{poor});
    settle();
    // The one match is the poor report from the beginning. The second poor message followed an
    // excellent one and would have raised a callback had the provider still been listening, which
    // would make the count two.
    EXPECT_EQ(host->matching("qualityConnectionChanged", {"bob", "0"}).size(), 1u);
}

TEST_F(PelorixProviderTest, SpeakingGivesTwentyLevelsOnTheMainQueueEndingWithTheExactLevel) {
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO)});
    deliver("PA_bob", "TR_cam");
    pelorix::SpeakerInfo speaker;
    speaker.set_sid("PA_bob");
    speaker.set_level(0.5f);
    speaker.set_active(true);
    RoomInternals::engineDelegate(*room).engineDidUpdateSpeakers(*RoomInternals::engine(*room), {speaker});
    // One speaker update spreads into a series of twenty callbacks, so the wait asks for all of
    // them. The settle after it gives a surplus callback the chance to arrive before the exact
    // count is checked.
    ASSERT_TRUE(host->waitFor("didSpeaking", {"bob"}, 10, 20));
    settle();
    const auto levels = host->matching("didSpeaking");
    ASSERT_EQ(levels.size(), 20u);
    for (size_t i = 0; i < levels.size(); ++i) {
        EXPECT_TRUE(levels[i].onMain);
        ASSERT_TRUE(levels[i].level);
        // The levels in between are checked by range only, from 0.01 up to the speaker's own 0.5,
        // with a small margin for rounding. Their values and order are left open; the last one
        // alone must equal the reported level.
        EXPECT_GE(*levels[i].level, 0.01 - 1e-6);
        EXPECT_LE(*levels[i].level, 0.5 + 1e-6);
    }
    EXPECT_FLOAT_EQ(static_cast<float>(*levels.back().level), 0.5f);
}

TEST_F(PelorixProviderTest, InTheBackgroundSpeakingMovesPictureInPictureToTheLoudestRemoteSpeaker) {
    announce("PA_bob", "bob", {trackInfo("TR_bob", pelorix::VIDEO)});
    announce("PA_carol", "carol", {trackInfo("TR_carol", pelorix::VIDEO)});
    deliver("PA_bob", "TR_bob");
    deliver("PA_carol", "TR_carol");
    ASSERT_EQ(provider->currentPipTrackPiD(), "carol");
    auto& app = platform::uikit::UIApplication::shared();
    // The application object is shared by the whole process, so the steps into the background are
    // undone further down; otherwise later tests would run as if in the background.
    app.willResignActive();
    app.didEnterBackground();
    pelorix::SpeakerInfo bob, carol;
    bob.set_sid("PA_bob");
    bob.set_level(0.8f);
    bob.set_active(true);
    carol.set_sid("PA_carol");
    carol.set_level(0.3f);
    carol.set_active(true);
    // Carol is listed first with 0.3 and bob second with 0.8. Since carol also holds
    // picture-in-picture at this point, a move to bob can come from the levels but not from list
    // order or from keeping the current one.
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room),
                                                            std::vector<pelorix::SpeakerInfo>{carol, bob});
    settle();
    // A second pass runs what the callbacks of the first may have queued in turn, as moving
    // picture-in-picture can take more than one step.
    settle();
    // Both values are read while the application is still in the background. After the return to
    // the foreground they could reflect more than the speaker update.
    const auto movedTo = provider->currentPipTrackPiD();
    const auto track = provider->currentPipTrack();
    app.willEnterForeground();
    app.didBecomeActive();
    settle();
    // No levels in the background; the loudest speaker is shown.
    EXPECT_TRUE(host->matching("didSpeaking").empty());
    EXPECT_EQ(movedTo, "bob");
    EXPECT_EQ(track, remoteTrack("PA_bob", "TR_bob"));
}

TEST_F(PelorixProviderTest, UnsubscribingThePinnedVideoMovesPictureInPictureOnOrShowsDisconnected) {
    announce("PA_bob", "bob", {trackInfo("TR_bob", pelorix::VIDEO)});
    announce("PA_carol", "carol", {trackInfo("TR_carol", pelorix::VIDEO)});
    deliver("PA_bob", "TR_bob");
    deliver("PA_carol", "TR_carol");
    // The newest subscription is shown; pin bob back.
    EXPECT_EQ(provider->currentPipTrackPiD(), "carol");
    std::shared_ptr<platform::uikit::UIView> none;
    // The pin moves picture-in-picture although the view passed along is empty. It also overrides
    // the rule that the newest subscription is shown, which had put carol there.
    provider->setPinParticipant("bob", none);
    settle();
    EXPECT_EQ(provider->currentPipTrackPiD(), "bob");
    EXPECT_EQ(provider->currentPipTrack(), remoteTrack("PA_bob", "TR_bob"));

    // Bob's video goes: picture-in-picture moves to carol.
    auto bobTrack = remoteTrack("PA_bob", "TR_bob");
    remote("PA_bob")->unpublish(remote("PA_bob")->getTrackPublication("TR_bob"), true).wait(10);
    settle();
    // Both flags are false because bob had nothing but this video. When another of a participant's
    // tracks stays, the last flag can be true, as for a camera that goes while the microphone
    // remains.
    ASSERT_TRUE(host->waitFor("didRemoteStreamDropped", {bobTrack->id(), "false", "false"}));
    EXPECT_EQ(host->matching("didParticipantAvailable", {"bob", "false"}).size(), 1u);
    EXPECT_EQ(provider->currentPipTrackPiD(), "carol");

    // Carol's goes too, with nobody else left: "Disconnected".
    remote("PA_carol")->unpublish(remote("PA_carol")->getTrackPublication("TR_carol"), true).wait(10);
    settle();
    // The identity stays on carol although her video is gone: showing "Disconnected" does not
    // reset it. Code that needs to know whether a video is shown cannot tell from the identity
    // alone.
    EXPECT_EQ(provider->currentPipTrackPiD(), "carol");
    // The four changes are bob's subscription, carol's subscription, the pin back to bob, and the
    // move to carol when bob's video goes. The final drop adds no such line.
    EXPECT_EQ(log.count("Participant in PiP view has changed"), 4u) << ::testing::PrintToString(log.lines());
}

// A remote publication's stream state, set as the server's stream-state update does.
void setStreamState(Room& room, const std::string& participantSid, const std::string& trackSid, pelorix::StreamState state) {
    // Goes through the signalling path, so the room updates the publication and raises its events
    // itself. It does not settle; the caller has to do that before reading any callbacks.
    pelorix::StreamStateInfo info;
    info.set_participant_sid(participantSid);
    info.set_track_sid(trackSid);
    info.set_state(state);
    RoomInternals::signalClientDelegate(room).signalClient(RoomInternals::signalClient(room),
                                                           std::vector<pelorix::StreamStateInfo>{info});
}

TEST_F(PelorixProviderTest, EachDropThatLeavesNothingAndEachLeaveReportsTheParticipantUnavailable) {
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO), trackInfo("TR_mic", pelorix::AUDIO)});
    deliver("PA_bob", "TR_cam");
    deliver("PA_bob", "TR_mic", false);
    ASSERT_TRUE(host->waitFor("didRemoteVideoAvailable", {"bob"}));
    auto camera = remoteTrack("PA_bob", "TR_cam");
    auto mic = remoteTrack("PA_bob", "TR_mic");
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(mic, nullptr);
    // Counts since the last host->clear(), so the number grows over the drops until the record is
    // cleared before the leave.
    auto unavailable = [&] { return host->matching("didParticipantAvailable", {"bob", "false"}).size(); };
    // Participant and publication are looked up anew on each call, so the same helper serves
    // different tracks in turn. The track must still be published, since neither lookup is checked
    // for null.
    auto drop = [&](const std::string& trackSid) {
        remote("PA_bob")->unpublish(remote("PA_bob")->getTrackPublication(trackSid), true).wait(10);
        settle();
    };

    // The camera goes while the microphone stays: bob can still be heard, so he is not unavailable.
    drop("TR_cam");
    ASSERT_TRUE(host->waitFor("didRemoteStreamDropped", {camera->id(), "false", "true"}));
    EXPECT_EQ(unavailable(), 0u) << ::testing::PrintToString(names());
    // The microphone goes too: that drop reports him unavailable, right after the drop itself; he
    // is still in the call, so the host's last word is that he is available again.
    drop("TR_mic");
    ASSERT_TRUE(host->waitFor("didRemoteStreamDropped", {mic->id(), "false", "false"}));
    const auto afterDrop = names();
    // Has to hold before the next check takes the last three entries: with fewer calls, end() - 3
    // would point before the beginning of the list.
    ASSERT_GE(afterDrop.size(), 3u);
    EXPECT_EQ(Calls(afterDrop.end() - 3, afterDrop.end()),
              (Calls{"didRemoteStreamDropped(" + mic->id() + ", false, false)", "didParticipantAvailable(bob, false)",
                     "didParticipantAvailable(bob, true)"}))
        << ::testing::PrintToString(names());
    EXPECT_EQ(unavailable(), 1u) << ::testing::PrintToString(names());

    // A new camera, then his leave, which drops that camera first: the drop leaves him with nothing
    // and reports him unavailable, and the leave reports it again.
    announce("PA_bob", "bob", {trackInfo("TR_cam2", pelorix::VIDEO)});
    deliver("PA_bob", "TR_cam2");
    // Two calls are awaited because the first camera already gave one for bob. Waiting for a
    // single call would succeed at once, before the second camera was reported.
    ASSERT_TRUE(host->waitFor("didRemoteVideoAvailable", {"bob"}, 10.0, 2));
    auto second = remoteTrack("PA_bob", "TR_cam2");
    ASSERT_NE(second, nullptr);
    host->clear();
    announceLeave("PA_bob", "bob");
    ASSERT_EQ(remote("PA_bob"), nullptr);
    // Keeps only the two kinds of callback whose order matters here, so that others made during
    // the leave do not disturb the comparison.
    Calls ends;
    for (const auto& call : host->calls()) {
        if (call.name == "didRemoteStreamDropped" || call.name == "didParticipantAvailable")
            ends.push_back(call.text());
    }
    // The drop and the leave each report bob as unavailable, so false comes twice. No call with
    // true follows the drop this time, unlike after the microphone's drop above, because he is no
    // longer in the call.
    EXPECT_EQ(ends, (Calls{"didRemoteStreamDropped(" + second->id() + ", false, false)",
                           "didParticipantAvailable(bob, false)", "didParticipantAvailable(bob, false)"}))
        << ::testing::PrintToString(names());
}

// Two sessions of one identity in the room (a second process of the same user): the end of one of
// them, its tracks' drops and its leave, tells the host nothing while the other is still there; the
// end of the last one reports the identity gone.
TEST_F(PelorixProviderTest, AnIdentityIsUnavailableOnlyOnceNoSessionOfItIsLeft) {
    announce("PA_first", "alice", {trackInfo("TR_first", pelorix::VIDEO)});
    deliver("PA_first", "TR_first");
    ASSERT_TRUE(host->waitFor("didRemoteVideoAvailable", {"alice"}));
    // The second session has its own sid but the same identity, and no tracks. The provider
    // therefore has to look for other participants with that identity before it reports one as
    // gone.
    announce("PA_second", "alice", {});
    ASSERT_NE(remote("PA_second"), nullptr);
    host->clear();
    announceLeave("PA_first", "alice");
    ASSERT_EQ(remote("PA_first"), nullptr);
    EXPECT_TRUE(host->matching("didParticipantAvailable", {"alice", "false"}).empty()) << ::testing::PrintToString(names());
    announceLeave("PA_second", "alice");
    // One report and not two: this session had no track whose drop could report the identity as
    // well, so the leave is the sole source.
    EXPECT_EQ(host->matching("didParticipantAvailable", {"alice", "false"}).size(), 1u) << ::testing::PrintToString(names());
}

TEST_F(PelorixProviderTest, TracksThatComeAfterTheirParticipantLeftTellTheHostNothing) {
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO)});
    deliver("PA_bob", "TR_cam");
    ASSERT_TRUE(host->waitFor("didRemoteVideoAvailable", {"bob"}));
    announceLeave("PA_bob", "bob");
    ASSERT_TRUE(host->waitFor("didParticipantAvailable", {"bob", "false"}));
    host->clear();

    // bob's microphone and a second camera arrive after his leave, and are tried for longer than
    // their retries last; then the room ends.
    deliver("PA_bob", "TR_mic", false);
    deliver("PA_bob", "TR_cam2");
    // Fifteen steps of 0.2 add up to three seconds on the manual clock. Small steps, each settled,
    // let a retry that is set by the previous one come due in its turn, which one big jump might
    // not.
    for (int i = 0; i < 15; ++i) advance(0.2);
    EXPECT_EQ(remote("PA_bob"), nullptr);
    // Ending the room covers the other moment at which waiting tracks could surface: its cleanup
    // must not report a participant or a video for them either.
    room->cleanUp(std::nullopt, false).wait(10);
    settle();
    EXPECT_TRUE(host->matching("didParticipantAvailable").empty()) << ::testing::PrintToString(names());
    EXPECT_TRUE(host->matching("didRemoteVideoAvailable").empty()) << ::testing::PrintToString(names());
    EXPECT_TRUE(roomEvents->eventsStartingWith("failedToSubscribe:").empty());
}

TEST_F(PelorixProviderTest, StreamStatesDrawTheParticipantAndMovePictureInPictureOnlyWhenNoneIsShown) {
    announce("PA_bob", "bob", {trackInfo("TR_bob", pelorix::VIDEO)});
    announce("PA_carol", "carol", {trackInfo("TR_carol", pelorix::VIDEO)});
    announce("PA_dave", "dave", {trackInfo("TR_dave", pelorix::VIDEO)});
    // Media attached without a subscription event: nothing has put a track into picture-in-picture.
    auto attach = [&](const std::string& sid, const std::string& trackSid) {
        // The track is built and set on the publication by hand, which skips the subscription
        // event. That is the point of the test: a subscription would already have chosen a
        // picture-in-picture track, and the case with none shown could not be reached.
        std::shared_ptr<Track> track = std::make_shared<pelorix::sdk::RemoteVideoTrack>(
            trackSid, Track::Source::camera,
            pelorix::sdk::WebRTCFactory::createVideoTrack(pelorix::sdk::WebRTCFactory::createVideoSource(false)));
        remote(sid)->getTrackPublication(trackSid)->set(track);
        track->start().wait(10);
        return track;
    };
    auto bobTrack = attach("PA_bob", "TR_bob");
    auto carolTrack = attach("PA_carol", "TR_carol");
    host->clear();
    ASSERT_EQ(provider->currentPipTrack(), nullptr);

    // The steps share one room and build on each other, so their order matters: the first puts bob
    // into picture-in-picture, and the later ones check that he stays there.
    const struct {
        std::string participantSid, trackSid;
        pelorix::StreamState state;
        Calls calls;
        std::string pip;  // the picture-in-picture participant afterwards
    } steps[] = {
        // None shown: bob's video goes into picture-in-picture.
        {"PA_bob", "TR_bob", pelorix::ACTIVE,
         {"drawParticipant(bob, false, true)", "emitStreamPublishStateChanged(" + bobTrack->id() + ", false, true)"}, "bob"},
        // One is shown: carol's video does not take its place.
        {"PA_carol", "TR_carol", pelorix::ACTIVE,
         {"drawParticipant(carol, false, true)", "emitStreamPublishStateChanged(" + carolTrack->id() + ", false, true)"},
         "bob"},
        // Paused: the stream state says so; the word on bob's video stays that it is on (it is
        // subscribed and not muted).
        {"PA_bob", "TR_bob", pelorix::PAUSED,
         {"drawParticipant(bob, false, true)", "emitStreamPublishStateChanged(" + bobTrack->id() + ", false, false)"},
         "bob"},
        // A publication without media: drawn, but there is no track to report.
        {"PA_dave", "TR_dave", pelorix::ACTIVE, {"drawParticipant(dave, false, false)"}, "bob"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.trackSid + (step.state == pelorix::ACTIVE ? " active" : " paused"));
        // Each step is compared with the full call list, so the callbacks of the step before have
        // to be gone first.
        host->clear();
        setStreamState(*room, step.participantSid, step.trackSid, step.state);
        settle();
        EXPECT_EQ(names(), step.calls);
        EXPECT_EQ(provider->currentPipTrackPiD(), step.pip);
    }
    EXPECT_EQ(provider->currentPipTrack(), bobTrack);
    // Four stream-state updates lead to one change of the picture-in-picture participant, the
    // first. Each update is logged, also the one for the publication without media.
    EXPECT_EQ(log.count("Participant in PiP view has changed: "), 1u);
    EXPECT_EQ(log.count("RemoteParticipant publication updated state: "), 4u);
}

TEST_F(PelorixProviderTest, LocalUnpublishAndDisconnectReportThePublishStateAndAnUnchangedMicrophoneSaysNothing) {
    // The local participant's sid and identity come from the server's join response, so one is fed
    // in by hand before tracks can be added to that participant.
    pelorix::JoinResponse join;
    join.mutable_participant()->set_sid("PA_me");
    join.mutable_participant()->set_identity("me");
    RoomInternals::signalClientDelegate(*room).signalClient(RoomInternals::signalClient(*room), join);
    auto local = room->localParticipant();
    ASSERT_NE(local, nullptr);
    auto camera = pelorix::sdk::LocalVideoTrack::createBufferTrack("camera", Track::Source::camera,
                                                                   pelorix::sdk::BufferCaptureOptions(pelorix::sdk::Dimensions(640, 480), 15));
    camera->start().wait(10);
    auto cameraPublication = pelorix::sdk::LocalTrackPublication::make(trackInfo("TR_cam", pelorix::VIDEO), camera, local);
    // No server is there to report the stream as active, so the state is set directly. The camera
    // then counts as published in the callbacks below, where it appears as the flag that is still
    // true.
    PublicationInternals::state(*cameraPublication).mutate([](pelorix::sdk::TrackPublication::State& s) {
        s.streamState = pelorix::sdk::StreamState::active;
    });
    local->addTrack(cameraPublication);
    auto microphone = pelorix::sdk::LocalAudioTrack::createTrack("microphone");
    microphone->start().wait(10);
    auto microphonePublication =
        pelorix::sdk::LocalTrackPublication::make(trackInfo("TR_mic", pelorix::AUDIO), microphone, local);
    local->addTrack(microphonePublication);
    settle();
    host->clear();

    // The microphone is on already: nothing to change, nothing to report.
    provider->publishAudio(true);
    settle();
    EXPECT_TRUE(host->calls().empty()) << ::testing::PrintToString(names());

    // The microphone's publication goes: the host hears what the participant still has.
    ParticipantInternals::state(*local).mutate([](pelorix::sdk::Participant::State& s) { s.tracks.erase("TR_mic"); });
    // The publication was taken out of the participant's state just before this call. The order
    // matters because the provider reports what the participant has left: with the microphone
    // still listed, the first flag could not be expected as false.
    provider->roomLocalParticipantDidUnpublishPublication(*room, local, microphonePublication);
    EXPECT_EQ(names(), Calls{"emitStreamPublishStateChanged(" + microphone->id() + ", false, true)"});
    EXPECT_EQ(log.count("LocalParticipant publication updated state: "), 1u);
    host->clear();
    // Asking for off with no microphone is as silent as asking for on with a live one. The host
    // hears a callback when something changes and not for each request.
    provider->publishAudio(false);  // no microphone now: already off
    settle();
    EXPECT_TRUE(host->calls().empty()) << ::testing::PrintToString(names());

    // The session ends with the camera still published: its publish state is reported off first.
    // (The dropped room's own disconnected event may report the same again, in any order with the
    // first report's end.)
    provider->roomDidUpdate(*room, ConnectionState::disconnected(std::nullopt), ConnectionState::connected());
    const auto calls = names();
    const std::string off = "emitStreamPublishStateChanged(" + camera->id() + ", false, false)";
    ASSERT_GE(calls.size(), 2u) << ::testing::PrintToString(calls);
    // The camera's off report must come before the session's end, so that the host gets the last
    // publish state while it still regards the session as running.
    EXPECT_EQ(calls.front(), off);
    const auto ended = std::find(calls.begin(), calls.end(), "didSessionDisconnected()");
    ASSERT_NE(ended, calls.end()) << ::testing::PrintToString(calls);
    // Checks just the calls up to the first end of the session. One or more off reports are
    // accepted there, since the dropped room may repeat it; what follows the end is left open for
    // the same reason.
    EXPECT_TRUE(std::all_of(calls.begin(), ended, [&](const std::string& call) { return call == off; }))
        << ::testing::PrintToString(calls);
    EXPECT_EQ(provider->room(), nullptr);
}

// --- Views --------------------------------------------------------------------------------------

TEST_F(PelorixProviderTest, AttachPutsTheTrackOnTheHostViewOnlyForAValidIndex) {
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO)});
    deliver("PA_bob", "TR_cam");
    auto track = remoteTrack("PA_bob", "TR_cam");
    ASSERT_NE(track, nullptr);
    struct Case {
        std::string participant;
        int num;
        bool attaches;
    };
    // Bob has one video, so 0 is the single valid index: 1 is past the end and -1 lies before the
    // start. An unknown participant has no valid index at all.
    const Case cases[] = {{"bob", 0, true}, {"bob", 1, false}, {"bob", -1, false}, {"nobody", 0, false}};
    for (const auto& c : cases) {
        // A new view for each case, so a track attached by the first one cannot be mistaken for
        // the result of a later one.
        auto view = newView();
        provider->attachVideoTrackToView(c.participant, c.num, view);
        auto videoView = std::dynamic_pointer_cast<pelorix::sdk::VideoView>(view);
        ASSERT_NE(videoView, nullptr);
        EXPECT_EQ(videoView->track(), c.attaches ? track : nullptr) << c.participant << " " << c.num;
    }
    // A view of another kind is left alone; the host's slot is never replaced.
    auto plain = std::make_shared<platform::uikit::UIView>();
    auto slot = std::static_pointer_cast<platform::uikit::UIView>(plain);
    // slot is a pointer separate from plain, so comparing the two afterwards would reveal a call
    // that put another view into the host's variable.
    provider->attachVideoTrackToView("bob", 0, slot);
    EXPECT_EQ(slot, plain);
}

TEST_F(PelorixProviderTest, TheLocalFormClearsTheViewWithoutACamera) {
    auto view = newView();
    auto videoView = std::dynamic_pointer_cast<pelorix::sdk::VideoView>(view);
    announce("PA_bob", "bob", {trackInfo("TR_cam", pelorix::VIDEO)});
    deliver("PA_bob", "TR_cam");
    // The view is given bob's track first. Null afterwards then shows that the call took the track
    // away, which an untouched empty view could not prove.
    videoView->setTrack(remoteTrack("PA_bob", "TR_cam"));
    provider->attachVideoTrackToView("", 0, view);
    EXPECT_EQ(videoView->track(), nullptr);
}

TEST_F(PelorixProviderTest, AttachingThePictureInPictureTrackCreatesTheControllerOnceAfterOneSecond) {
    announce("PA_bob", "bob", {trackInfo("TR_bob", pelorix::VIDEO)});
    announce("PA_carol", "carol", {trackInfo("TR_carol", pelorix::VIDEO)});
    deliver("PA_bob", "TR_bob");
    deliver("PA_carol", "TR_carol");
    ASSERT_EQ(provider->currentPipTrackPiD(), "carol");
    const std::string created = "PiP controller initialized and in standby mode";

    // Bob's video is not the picture-in-picture track: no controller.
    auto bobView = newView();
    provider->attachVideoTrackToView("bob", 0, bobView);
    // Two seconds is well past the one-second delay, so the missing log line means that no
    // controller was scheduled and not that it is still to come.
    advance(2);
    EXPECT_EQ(log.count(created), 0u);

    // Carol's is: the controller comes one second later, once.
    auto window = std::make_shared<platform::uikit::UIView>(platform::uikit::CGRect(0, 0, 1280, 720));
    auto tile = std::make_shared<platform::uikit::UIView>(platform::uikit::CGRect(0, 0, 640, 360));
    auto carolView = newView();
    // The view tree is built on the main queue, and sync makes sure it is complete before the
    // attach. The controller needs both levels: its carrier goes into the parent of the view's
    // parent.
    DispatchQueue::main()->sync([&] {
        window->addSubview(tile);
        tile->addSubview(carolView);
    });
    provider->attachVideoTrackToView("carol", 0, carolView);
    advance(0.9);
    EXPECT_EQ(log.count(created), 0u);
    // 0.9 and 0.1 add up to the full second. Together with the check before it, this fixes the
    // delay from both sides.
    advance(0.1);
    EXPECT_EQ(log.count(created), 1u);
    // The carrier sits in the window (the view's grand-parent): 1.77 x 1 points, nearly transparent.
    auto subviews = DispatchQueue::main()->sync([&] { return window->subviews(); });
    // The two subviews are the tile and the carrier. The carrier was added last, so it is the one
    // at the back of the list.
    ASSERT_EQ(subviews.size(), 2u);
    const auto carrier = subviews.back();
    EXPECT_NEAR(carrier->frame().size.width, 1.77, 1e-9);
    EXPECT_NEAR(carrier->frame().size.height, 1.0, 1e-9);
    // The centre is that of the window, 1280 / 2 = 640 and 720 / 2 = 360. In the tile it would be
    // 320 and 180, so these numbers also show which view the carrier is centred in.
    EXPECT_NEAR(carrier->frame().midX(), 640, 1e-9);
    EXPECT_NEAR(carrier->frame().midY(), 360, 1e-9);
    EXPECT_NEAR(carrier->alpha(), 0.01, 1e-9);

    provider->attachVideoTrackToView("carol", 0, carolView);
    // The second attach uses the same track and view and waits past the delay again. The count
    // stays at one because an existing controller is kept.
    advance(2);
    EXPECT_EQ(log.count(created), 1u);

    // The layer's frame follows the orientation of each new picture-in-picture track.
    auto layer = provider->pipController()->bufferDisplayLayer();
    // Carol's track has no dimensions yet, and the layer then takes the landscape frame of 1920 by
    // 1080.
    EXPECT_EQ(layer->frame().size.width, 1920);
    EXPECT_EQ(layer->frame().size.height, 1080);
    // 480 by 640 is taller than wide, so bob's track counts as portrait. The size is set before
    // the pin because the layer's frame is chosen when the picture-in-picture track changes; it
    // then becomes 1080 by 1920.
    TrackInternals::set(*remoteTrack("PA_bob", "TR_bob"), pelorix::sdk::Dimensions(480, 640));
    std::shared_ptr<platform::uikit::UIView> none;
    provider->setPinParticipant("bob", none);
    settle();
    EXPECT_EQ(layer->frame().size.width, 1080);
    EXPECT_EQ(layer->frame().size.height, 1920);
}

TEST(PelorixProviderPortraitTest, PortraitComesFromTheRenderedSizeOrTheCameraName) {
    auto source = pelorix::sdk::WebRTCFactory::createVideoSource(false);
    auto camera = pelorix::sdk::LocalVideoTrack::createBufferTrack("local-ios", Track::Source::camera,
                                                                   pelorix::sdk::BufferCaptureOptions(pelorix::sdk::Dimensions(640, 480), 15));
    auto other = pelorix::sdk::LocalVideoTrack::createBufferTrack("screen", Track::Source::screenShareVideo,
                                                                  pelorix::sdk::BufferCaptureOptions(pelorix::sdk::Dimensions(640, 480), 15));
    EXPECT_FALSE(PelorixProvider::isPortraitMode(nullptr));
    // Without a rendered size the track's name decides: "local-ios" counts as portrait and
    // "screen" does not. The 640 by 480 of the capture options plays no part, or this camera would
    // be landscape.
    EXPECT_TRUE(PelorixProvider::isPortraitMode(camera));
    EXPECT_FALSE(PelorixProvider::isPortraitMode(other));
    // Once a size is known it wins over the name: 640 by 480 makes the same camera landscape, and
    // 480 by 640 makes the screen track portrait.
    TrackInternals::set(*camera, pelorix::sdk::Dimensions(640, 480));
    EXPECT_FALSE(PelorixProvider::isPortraitMode(camera));
    TrackInternals::set(*other, pelorix::sdk::Dimensions(480, 640));
    EXPECT_TRUE(PelorixProvider::isPortraitMode(other));
    // A square is not portrait: the height has to be greater than the width, and 480 is not
    // greater than 480.
    TrackInternals::set(*other, pelorix::sdk::Dimensions(480, 480));
    EXPECT_FALSE(PelorixProvider::isPortraitMode(other));
}

}  // namespace
}  // namespace olvex::callmodule
