// Publishing from the local participant to the development server over loopback with real peer
// connections: a second room in the same server room receives what the first one publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Extensions/WebRTCLogBridge.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"
#include "Pelorix/Track/Support/AudioManager.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "demo/FrameCounter.h"
#include "devserver/DevServer.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RawParticipant.h"
#include "support/RecordingRoomDelegate.h"
#include "support/SenderSupport.h"

namespace pelorix::sdk {
namespace {

using testing::RecordingRoomDelegate;

constexpr double kWaitSeconds = 20.0;
// For frames of one simulcast layer at the viewer: the sender turns a layer on only once its
// bandwidth estimate has room for it, which on a loaded machine can take tens of seconds.
constexpr double kLayerWaitSeconds = 60.0;

using ::pelorix::testing::waitUntil;

class LocalPublishingE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        for (auto& r : {publisherRoom, viewerRoom}) {
            if (!r) continue;
            try {
                r->disconnect().wait(kWaitSeconds);
            } catch (...) {
            }
        }
        if (rawViewer) rawViewer->leave();
        DevServerTest::TearDown();
    }

    std::shared_ptr<Room> connect(const std::string& identity, const std::shared_ptr<RecordingRoomDelegate>& delegate) {
        // Adaptive stream: the viewer's renderer asks for the track (as a visible view would).
        auto options = RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(), AudioCaptureOptions(),
                                   VideoPublishOptions(), AudioPublishOptions(), true);
        auto room = Room::make(delegate, testing::defaultLoopbackConnectOptions(), options);
        room->connect(url(), token(identity)).wait(kWaitSeconds);
        return room;
    }

    // A camera of `size` published with simulcast (default options): the viewer's renderer gets
    // frames of the largest layer, then of each layer its track settings ask for. `asInACall`: the
    // publisher connection is first negotiated for a data packet, and the microphone is published
    // beside the camera; otherwise the camera alone negotiates it. `microphoneFirst`: the microphone
    // is published, and reaches the viewer, before the camera.
    void expectSimulcastCameraReachesTheViewer(bool asInACall, Dimensions size, bool microphoneFirst = false);

    std::shared_ptr<RecordingRoomDelegate> publisherEvents = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<RecordingRoomDelegate> viewerEvents = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> publisherRoom;
    std::shared_ptr<Room> viewerRoom;
    std::shared_ptr<raw::RawParticipant> rawViewer;
};

TEST_F(LocalPublishingE2ETest, PublishedCameraAndMicrophoneReachTheOtherParticipantAndUnpublishRemovesThem) {
    publisherRoom = connect("carol", publisherEvents);
    viewerRoom = connect("dave", viewerEvents);
    // A raw server participant counts the frames that arrive.
    rawViewer = std::make_shared<raw::RawParticipant>();
    rawViewer->join(url(), token("erin"));
    rawViewer->connectAll();
    auto local = publisherRoom->localParticipant();
    ASSERT_TRUE(local);

    // 640x360: two simulcast layers, light enough for the full one to flow on a loaded machine.
    auto camera = LocalVideoTrack::createCameraTrack(
        std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
    auto microphone = LocalAudioTrack::createTrack("microphone");
    auto videoPublication = local->publishVideoTrack(camera).wait(kWaitSeconds);
    auto audioPublication = local->publishAudioTrack(microphone).wait(kWaitSeconds);
    ASSERT_TRUE(videoPublication && audioPublication);

    // Filed under the server's sids, holding the very tracks, with send-only transceivers.
    EXPECT_EQ(local->getTrackPublication(videoPublication->sid()), videoPublication);
    EXPECT_EQ(videoPublication->track(), std::static_pointer_cast<Track>(camera));
    EXPECT_EQ(local->localVideoTracks().size(), 1u);
    EXPECT_EQ(local->localAudioTracks().size(), 1u);
    ASSERT_TRUE(camera->transceiver());
    EXPECT_EQ(camera->transceiver()->direction(), platform::webrtc::RTCRtpTransceiverDirection::sendOnly);
    EXPECT_FALSE(camera->publishOptionsValue().has_value());  // nil passed, nil kept

    // The camera's size gives simulcast layers; the microphone keeps DTX with the default options.
    auto session = server->waitForSession(0, kWaitSeconds);
    ASSERT_TRUE(session);
    auto requests = session->addTrackRequests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& videoRequest = requests[0];
    EXPECT_EQ(videoRequest.type(), TrackType::VIDEO);
    EXPECT_EQ(videoRequest.source(), TrackSource::CAMERA);
    auto size = camera->capturer()->dimensions();
    ASSERT_TRUE(size);
    EXPECT_EQ(videoRequest.width(), static_cast<uint32_t>(size->width));
    EXPECT_EQ(videoRequest.height(), static_cast<uint32_t>(size->height));
    auto encodings = camera->sender()->parameters().encodings;
    EXPECT_EQ(static_cast<size_t>(videoRequest.layers_size()), encodings.size());
    EXPECT_EQ(encodings.size(), 2u);
    ASSERT_EQ(videoRequest.layers_size(), 2);
    EXPECT_EQ(videoRequest.layers(1).width(), 640u);
    EXPECT_EQ(videoRequest.layers(0).width(), 320u);
    EXPECT_EQ(requests[1].type(), TrackType::AUDIO);
    EXPECT_EQ(requests[1].source(), TrackSource::MICROPHONE);
    EXPECT_FALSE(requests[1].disable_dtx());

    // Publishing the same track again is refused and leaves it running.
    EXPECT_THROW(local->publishVideoTrack(camera).wait(kWaitSeconds), TrackError);
    EXPECT_EQ(camera->trackState(), Track::TrackState::started);

    // The viewer subscribes to both; the camera's frames reach its renderer, the audio plays out.
    auto publisherSid = local->sid();
    ASSERT_TRUE(viewerEvents->waitFor("subscribed:" + publisherSid + "/" + videoPublication->sid(), kWaitSeconds));
    ASSERT_TRUE(viewerEvents->waitFor("subscribed:" + publisherSid + "/" + audioPublication->sid(), kWaitSeconds));
    auto remote = viewerRoom->remoteParticipants().at(publisherSid);
    EXPECT_TRUE(remote->getTrackPublication(videoPublication->sid())->track());
    EXPECT_TRUE(waitUntil([&] {
        auto p = server->media()->publishedTrack("room1", videoPublication->sid());
        return p && p->video.size() == 2;
    }));
    EXPECT_TRUE(rawViewer->waitForTrack(videoPublication->sid()));
    EXPECT_TRUE(waitUntil([] { return AudioManager::shared()->remoteTracksCount() >= 1; }));

    // Unpublishing takes the camera off: the viewer sees it go and the track is stopped.
    local->unpublish(videoPublication, true).wait(kWaitSeconds);
    EXPECT_FALSE(local->getTrackPublication(videoPublication->sid()));
    EXPECT_EQ(camera->trackState(), Track::TrackState::stopped);
    EXPECT_TRUE(waitUntil([&] { return server->media()->publishedTrack("room1", videoPublication->sid()) == nullptr; }));
    EXPECT_TRUE(viewerEvents->waitFor("unpublished:" + publisherSid + "/" + videoPublication->sid(), kWaitSeconds));

    // Leaving unpublishes the rest.
    publisherRoom->disconnect().wait(kWaitSeconds);
    EXPECT_TRUE(local->localAudioTracks().empty());
    EXPECT_EQ(microphone->trackState(), Track::TrackState::stopped);
}

TEST_F(LocalPublishingE2ETest, TwoPublishesOfOneTrackAtOnceEndWithOnePublicationAndARunningTrack) {
    publisherRoom = connect("carol", publisherEvents);
    auto local = publisherRoom->localParticipant();
    auto camera = LocalVideoTrack::createCameraTrack();
    auto first = local->publishVideoTrack(camera);
    auto second = local->publishVideoTrack(camera);
    auto a = first.wait(kWaitSeconds);
    auto b = second.wait(kWaitSeconds);
    EXPECT_EQ(a, b);
    EXPECT_EQ(local->localVideoTracks().size(), 1u);
    EXPECT_EQ(camera->trackState(), Track::TrackState::started);
    auto session = server->waitForSession(0, kWaitSeconds);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->addTrackRequests().size(), 1u);
}

TEST_F(LocalPublishingE2ETest, CameraFramesPublishedAsOneStreamReachAnotherParticipant) {
    publisherRoom = connect("carol", publisherEvents);
    rawViewer = std::make_shared<raw::RawParticipant>();
    rawViewer->join(url(), token("erin"));
    rawViewer->connectAll();
    auto camera = LocalVideoTrack::createCameraTrack(
        std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, Dimensions::h360_169, 15));
    auto publication = publisherRoom->localParticipant()
                           ->publishVideoTrack(camera, VideoPublishOptions(std::nullopt, std::nullopt, std::nullopt, false))
                           .wait(kWaitSeconds);
    ASSERT_TRUE(publication);
    ASSERT_EQ(camera->sender()->parameters().encodings.size(), 1u);
    auto got = rawViewer->waitForTrack(publication->sid());
    ASSERT_TRUE(got);
    EXPECT_TRUE(waitUntil([&] { return got->frames->frames() >= 5; }));
    EXPECT_GT(got->frames->lastFrameSize().width, 0);
}

TEST_F(LocalPublishingE2ETest, SimulcastCameraFramesReachTheViewerAtTheLayerItsSettingsChoose) {
    expectSimulcastCameraReachesTheViewer(false, Dimensions::h360_169);
}

TEST_F(LocalPublishingE2ETest, SimulcastCameraBesideAMicrophoneAfterDataReachesTheViewerAtTheLayerItsSettingsChoose) {
    expectSimulcastCameraReachesTheViewer(true, Dimensions::h360_169);
}

// The microphone's section is negotiated alone first, under the client's own header extension ids;
// the camera's layers are added to that session.
TEST_F(LocalPublishingE2ETest, SimulcastCameraPublishedAfterTheMicrophoneReachesTheViewerAtTheLayerItsSettingsChoose) {
    expectSimulcastCameraReachesTheViewer(true, Dimensions::h360_169, true);
}

// A 720p camera sends three layers; as in a call, the data channel and the microphone share the
// publisher connection with it.
TEST_F(LocalPublishingE2ETest, ThreeLayerSimulcastCameraInACallReachesTheViewerAtEachQuality) {
    expectSimulcastCameraReachesTheViewer(true, Dimensions::h720_169);
}

void LocalPublishingE2ETest::expectSimulcastCameraReachesTheViewer(bool asInACall, Dimensions size,
                                                                   bool microphoneFirst) {
    // libwebrtc's complaints while the layers' encoders are set up.
    testing::LogCapture libwebrtc(platform::logging::Level::warning);
    WebRTCLogBridge::start();
    publisherRoom = connect("carol", publisherEvents);
    // Without adaptive stream: the viewer's settings are only what the test sends.
    viewerRoom = Room::make(viewerEvents, testing::defaultLoopbackConnectOptions(), RoomOptions());
    viewerRoom->connect(url(), token("dave")).wait(kWaitSeconds);
    auto local = publisherRoom->localParticipant();
    if (asInACall) {
        UserPacket packet;
        packet.set_payload("before the camera");
        RoomInternals::engine(*publisherRoom)->send(packet, Reliability::reliable).wait(kWaitSeconds);
    }
    if (microphoneFirst) {
        auto microphone = local->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWaitSeconds);
        ASSERT_TRUE(microphone);
        ASSERT_TRUE(viewerEvents->waitFor("subscribed:" + local->sid() + "/" + microphone->sid(), kWaitSeconds));
    }

    // With the default options 640x360 gives the layers "q" (320x180) and "h" (640x360); 1280x720
    // adds "f" (the full size).
    const bool threeLayers = size.width >= 960;
    auto camera =
        LocalVideoTrack::createCameraTrack(std::nullopt, CameraCaptureOptions().copyWith(std::nullopt, nullptr, size, 15));
    auto publication = local->publishVideoTrack(camera).wait(kWaitSeconds);
    ASSERT_TRUE(publication);
    // Each layer is told by its size at the viewer.
    {
        auto error = testing::keepLayerSizes(*camera->sender());
        ASSERT_EQ(error, nullptr) << testing::errorText(error);
    }
    auto encodings = camera->sender()->parameters().encodings;
    ASSERT_EQ(encodings.size(), threeLayers ? 3u : 2u);
    EXPECT_EQ(encodings[0].rid, "q");
    EXPECT_EQ(encodings[1].rid, "h");
    if (threeLayers) {
        EXPECT_EQ(encodings[2].rid, "f");
    }
    const Dimensions half(size.width / 2, size.height / 2);
    const Dimensions quarter(size.width / 4, size.height / 4);
    if (asInACall && !microphoneFirst) {
        ASSERT_TRUE(local->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWaitSeconds));
    }

    const std::string key = local->sid() + "/" + publication->sid();
    ASSERT_TRUE(viewerEvents->waitFor("subscribed:" + key, kWaitSeconds));
    auto remote = viewerRoom->remoteParticipants().at(local->sid())->getTrackPublication(publication->sid());
    auto remotePublication = std::dynamic_pointer_cast<RemoteTrackPublication>(remote);
    ASSERT_TRUE(remotePublication);
    auto track = std::dynamic_pointer_cast<VideoTrack>(remotePublication->track());
    ASSERT_TRUE(track);
    auto sizes = std::make_shared<demo::FrameCounter>();
    track->add(sizes);

    // By default the viewer gets the largest layer the camera sends.
    EXPECT_TRUE(waitUntil([&] { return sizes->frames() >= 5 && sizes->last() == size; }, kLayerWaitSeconds))
        << sizes->frames() << " frames, last " << sizes->last().description();

    // Each quality switches the viewer to its layer, and back to the largest.
    struct Case {
        VideoQuality quality;
        Dimensions size;
    };
    const std::vector<Case> cases = threeLayers ? std::vector<Case>{{VideoQuality::low, quarter},
                                                                    {VideoQuality::medium, half},
                                                                    {VideoQuality::high, size}}
                                                : std::vector<Case>{{VideoQuality::low, half}, {VideoQuality::high, size}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.description());
        remotePublication->send(TrackSettings(true, Dimensions::zero, c.quality)).wait(kWaitSeconds);
        const int before = sizes->frames();
        EXPECT_TRUE(waitUntil([&] { return sizes->frames() >= before + 5 && sizes->last() == c.size; }, kLayerWaitSeconds))
            << sizes->frames() - before << " frames, last " << sizes->last().description();
    }
    track->remove(sizes);

    // The layers' encoders were set up without a failed attempt on the way.
    for (const auto& record : libwebrtc.records()) {
        if (record.source != "libwebrtc") continue;
        EXPECT_EQ(record.message.find("software-encoder fallback"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("falling back to software"), std::string::npos) << record.message;
    }
}

TEST_F(LocalPublishingE2ETest, AudioOptionsGiveTheRequestsDtxFlagAndTheSendersOneEncoding) {
    publisherRoom = connect("carol", publisherEvents);
    auto local = publisherRoom->localParticipant();
    auto microphone = LocalAudioTrack::createTrack("microphone");
    auto publication = local->publishAudioTrack(microphone, AudioPublishOptions(std::nullopt, AudioEncoding(32000), false))
                           .wait(kWaitSeconds);
    ASSERT_TRUE(publication);
    auto session = server->waitForSession(0, kWaitSeconds);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->addTrackRequests().size(), 1u);
    EXPECT_TRUE(session->addTrackRequests()[0].disable_dtx());
    auto encodings = microphone->sender()->parameters().encodings;
    ASSERT_EQ(encodings.size(), 1u);
    EXPECT_EQ(encodings[0].maxBitrateBps, 32000);
    EXPECT_FALSE(encodings[0].rid.has_value());
    ASSERT_TRUE(microphone->publishOptionsValue().has_value());  // what the caller passed is kept
}

TEST_F(LocalPublishingE2ETest, MutingAndUnmutingAPublishedMicrophoneReachesTheOtherParticipant) {
    publisherRoom = connect("carol", publisherEvents);
    viewerRoom = connect("dave", viewerEvents);
    auto local = publisherRoom->localParticipant();
    auto microphone = LocalAudioTrack::createTrack("microphone");
    auto publication = local->publishAudioTrack(microphone).wait(kWaitSeconds);
    ASSERT_TRUE(publication);
    const std::string key = local->sid() + "/" + publication->sid();
    ASSERT_TRUE(viewerEvents->waitFor("published:" + key, kWaitSeconds));

    publication->mute().wait(kWaitSeconds);
    EXPECT_TRUE(publication->muted());
    EXPECT_TRUE(publisherEvents->waitFor("muted:" + key + ":true", kWaitSeconds));
    EXPECT_TRUE(viewerEvents->waitFor("muted:" + key + ":true", kWaitSeconds));
    auto remote = viewerRoom->remoteParticipants().at(local->sid());
    EXPECT_TRUE(remote->getTrackPublication(publication->sid())->muted());

    publication->unmute().wait(kWaitSeconds);
    EXPECT_TRUE(viewerEvents->waitFor("muted:" + key + ":false", kWaitSeconds));
    EXPECT_FALSE(remote->getTrackPublication(publication->sid())->muted());
}

TEST_F(LocalPublishingE2ETest, SourceSwitchesPublishOnceThenMuteAndUnmuteTheSamePublication) {
    publisherRoom = connect("carol", publisherEvents);
    auto local = publisherRoom->localParticipant();

    // Two quick switch-ons make one camera publication.
    auto first = local->setCamera(true);
    auto second = local->setCamera(true);
    auto camera = first.wait(kWaitSeconds);
    ASSERT_TRUE(camera);
    EXPECT_EQ(second.wait(kWaitSeconds), camera);
    EXPECT_EQ(local->localVideoTracks().size(), 1u);
    EXPECT_EQ(camera->source(), Track::Source::camera);

    // Off mutes the same publication, on unmutes it; no second track is made.
    EXPECT_EQ(local->setCamera(false).wait(kWaitSeconds), camera);
    EXPECT_TRUE(camera->muted());
    EXPECT_EQ(local->setCamera(true).wait(kWaitSeconds), camera);
    EXPECT_FALSE(camera->muted());
    EXPECT_EQ(local->localVideoTracks().size(), 1u);

    auto microphone = local->setMicrophone(true).wait(kWaitSeconds);
    ASSERT_TRUE(microphone);
    EXPECT_EQ(microphone->source(), Track::Source::microphone);
    EXPECT_EQ(microphone->track()->name(), "microphone");

    // The in-app screen source, published as screen share, keeps its resolution under load.
    auto screen = local->setScreenShare(true).wait(kWaitSeconds);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->source(), Track::Source::screenShareVideo);
    EXPECT_EQ(screen->track()->name(), "screen_share");
    EXPECT_EQ(screen->track()->sender()->parameters().degradationPreference,
              platform::webrtc::RTCDegradationPreference::maintainResolution);
    EXPECT_NE(camera->track()->sender()->parameters().degradationPreference,
              platform::webrtc::RTCDegradationPreference::maintainResolution);

    // Switching off a source without a publication answers nil.
    local->unpublish(screen, false).wait(kWaitSeconds);
    EXPECT_EQ(local->setScreenShare(false).wait(kWaitSeconds), nullptr);

    auto session = server->waitForSession(0, kWaitSeconds);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->addTrackRequests().size(), 3u);
}

TEST_F(LocalPublishingE2ETest, PublishingWithoutAPublisherFailsAndStartsNothing) {
    auto room = Room::make(publisherEvents, testing::defaultLoopbackConnectOptions());
    auto local = LocalParticipant::make("PA_local", "carol", "carol", room);
    auto camera = LocalVideoTrack::createCameraTrack();
    try {
        local->publishVideoTrack(camera).wait(kWaitSeconds);
        ADD_FAILURE() << "published without a publisher";
    } catch (const EngineError& error) {
        EXPECT_NE(std::string(error.what()).find("publisher is null"), std::string::npos) << error.what();
    }
    EXPECT_EQ(camera->trackState(), Track::TrackState::stopped);
    EXPECT_TRUE(local->localVideoTracks().empty());
}

}  // namespace
}  // namespace pelorix::sdk
