// What the local participant does besides publishing, against the development server over
// loopback with real peer connections: data packets, subscription permissions, dynacast and the
// sender re-computation after a capture size change, background suspension, and an unpublish
// that fails half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Publications/PublicationInternals.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Capturers/BufferCapturer.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/media/PixelFormat.h"
#include "platform/uikit/UIApplication.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "support/RawParticipant.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingRoomDelegate.h"
#include "support/DevServerTest.h"

namespace pelorix::sdk {
namespace {

using platform::webrtc::RTCRtpEncodingParameters;
using testing::RecordingRoomDelegate;

constexpr double kWaitSeconds = 20.0;

using ::pelorix::testing::waitUntil;

// Also records who sent each data packet: "from:<sender sid>:<payload>".
class DataRecorder : public RecordingRoomDelegate {
public:
    void roomParticipantDidReceiveData(Room& room, const std::shared_ptr<RemoteParticipant>& participant,
                                       const std::string& data) override {
        record("from:" + (participant ? participant->sid() : std::string("nil")) + ":" + data);
    }
};

class LocalParticipantControlE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    void TearDown() override {
        for (auto& room : rooms) {
            try {
                room->disconnect().wait(kWaitSeconds);
            } catch (...) {
            }
        }
        DevServerTest::TearDown();
    }

    std::shared_ptr<Room> connect(const std::string& identity, const std::shared_ptr<RecordingRoomDelegate>& delegate,
                                  const RoomOptions& options = RoomOptions()) {
        auto room = Room::make(delegate, testing::defaultLoopbackConnectOptions(), options);
        room->connect(url(), token(identity)).wait(kWaitSeconds);
        rooms.push_back(room);
        return room;
    }

    // The server's signalling session of a participant (the latest one, after a resume).
    std::shared_ptr<devserver::SignalSession> sessionOf(const std::string& participantSid) {
        std::shared_ptr<devserver::SignalSession> found;
        for (const auto& session : server->sessions()) {
            if (session->info().participantSid == participantSid) found = session;
        }
        return found;
    }

    std::vector<std::shared_ptr<Room>> rooms;
};

// --- Data -----------------------------------------------------------------------------------------

TEST_F(LocalParticipantControlE2ETest, PublishedDataArrivesOnBothChannelsWithTheSenderAndOnlyAtItsDestinations) {
    auto aliceEvents = std::make_shared<DataRecorder>();
    auto bobEvents = std::make_shared<DataRecorder>();
    auto carolEvents = std::make_shared<DataRecorder>();
    auto alice = connect("alice", aliceEvents);
    auto bob = connect("bob", bobEvents);
    auto carol = connect("carol", carolEvents);
    auto local = alice->localParticipant();
    const auto aliceSid = local->sid();
    const auto bobSid = bob->localParticipant()->sid();
    const auto carolSid = carol->localParticipant()->sid();

    // Reliable to everyone: both others hear it from alice.
    local->publishData(std::string("to all\0bytes", 12), Reliability::reliable).wait(kWaitSeconds);
    const auto toAll = "from:" + aliceSid + ":" + std::string("to all\0bytes", 12);
    EXPECT_TRUE(bobEvents->waitFor(toAll, kWaitSeconds));
    EXPECT_TRUE(carolEvents->waitFor(toAll, kWaitSeconds));

    // Reliable to bob only, then a marker to carol on the same channel: once carol has the marker
    // she would have had the first packet too.
    local->publishData("for bob", Reliability::reliable, {bobSid}).wait(kWaitSeconds);
    local->publishData("marker", Reliability::reliable, {carolSid}).wait(kWaitSeconds);
    EXPECT_TRUE(bobEvents->waitFor("from:" + aliceSid + ":for bob", kWaitSeconds));
    EXPECT_TRUE(carolEvents->waitFor("from:" + aliceSid + ":marker", kWaitSeconds));
    EXPECT_EQ(carolEvents->count("from:" + aliceSid + ":for bob"), 0u);
    EXPECT_EQ(bobEvents->count("from:" + aliceSid + ":marker"), 0u);

    // Lossy: the channel does not retransmit, so a lost packet is sent again (bounded).
    bool lossyArrived = false;
    for (int attempt = 0; attempt < 5 && !lossyArrived; ++attempt) {
        local->publishData("lossy " + std::to_string(attempt), Reliability::lossy, {bobSid}).wait(kWaitSeconds);
        lossyArrived = bobEvents->waitFor("from:" + aliceSid + ":lossy " + std::to_string(attempt), 5.0);
    }
    EXPECT_TRUE(lossyArrived);

    // What the server received, as alice sent it: her own sid as sender, the destinations unchanged,
    // each on the channel its reliability names.
    auto session = sessionOf(aliceSid);
    ASSERT_TRUE(session && session->media());
    auto received = session->media()->receivedPackets();
    ASSERT_GE(received.size(), 4u);
    for (const auto& entry : received) EXPECT_EQ(entry.packet.participant_sid(), aliceSid);
    EXPECT_EQ(received[0].channel, "_reliable");
    EXPECT_EQ(received[0].packet.destination_sids_size(), 0);
    EXPECT_EQ(received[1].channel, "_reliable");
    ASSERT_EQ(received[1].packet.destination_sids_size(), 1);
    EXPECT_EQ(received[1].packet.destination_sids(0), bobSid);
    EXPECT_EQ(received[1].packet.payload(), "for bob");
    EXPECT_EQ(received[3].channel, "_lossy");
    ASSERT_EQ(received[3].packet.destination_sids_size(), 1);
    EXPECT_EQ(received[3].packet.destination_sids(0), bobSid);
    EXPECT_TRUE(aliceEvents->eventsStartingWith("from:").empty());  // nothing comes back to the sender
}

// --- Awaitable and bridged forms -------------------------------------------------------------------

// Switches the microphone on through the awaitable form, sends data and switches it off again;
// answers where each step resumed and what it got, or the error thrown and where.
Promise<std::string> awaitMicrophoneRoundTrip(std::shared_ptr<LocalParticipant> local) {
    std::string trace;
    auto onQueue = [&] { return ParticipantInternals::queue(*local)->isCurrent() ? "queue" : "elsewhere"; };
    auto publication = co_await local->setMicrophoneAwaitable(true);
    trace += std::string("on:") + onQueue() + (publication && !publication->muted() ? ":unmuted" : ":?");
    co_await local->publishDataAwaitable("awaited");
    trace += std::string(" data:") + onQueue();
    auto off = co_await local->setMicrophoneAwaitable(false);
    trace += std::string(" off:") + onQueue() + (off == publication && off->muted() ? ":muted" : ":?");
    try {
        co_await local->unpublishAwaitable(nullptr);
        trace += " unpublish(nil):no error";
    } catch (const PelorixError& e) {
        trace += std::string(" unpublish(nil):") + onQueue() + ":threw";
    }
    co_return trace;
}

TEST_F(LocalParticipantControlE2ETest, AwaitableFormsResumeOnTheParticipantsQueueAndBridgedFormsCarryTheResults) {
    auto aliceEvents = std::make_shared<DataRecorder>();
    auto bobEvents = std::make_shared<DataRecorder>();
    auto alice = connect("alice", aliceEvents);
    auto bob = connect("bob", bobEvents);
    auto local = alice->localParticipant();

    EXPECT_EQ(awaitMicrophoneRoundTrip(local).wait(kWaitSeconds),
              "on:queue:unmuted data:queue off:queue:muted unpublish(nil):queue:threw");
    EXPECT_TRUE(bobEvents->waitFor("from:" + local->sid() + ":awaited", kWaitSeconds));

    // Bridged: the publication, or a null value for the operations without a result.
    auto camera = local->setCameraBridged(true).wait(kWaitSeconds);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->source(), Track::Source::camera);
    EXPECT_EQ(local->publishDataBridged("bridged", Reliability::reliable, {}).wait(kWaitSeconds), nullptr);
    EXPECT_TRUE(bobEvents->waitFor("from:" + local->sid() + ":bridged", kWaitSeconds));
    EXPECT_EQ(local->unpublishBridged(camera).wait(kWaitSeconds), nullptr);
    EXPECT_TRUE(waitUntil([&] { return local->localVideoTracks().empty(); }));
    EXPECT_EQ(local->setTrackSubscriptionPermissionsBridged(false, {}).wait(kWaitSeconds), nullptr);
    EXPECT_FALSE(local->allParticipantsAllowed());
}

// --- Subscription permissions ---------------------------------------------------------------------

TEST_F(LocalParticipantControlE2ETest, SubscriptionPermissionsAreSentOnConnectOnChangeAndAgainAfterAReconnect) {
    auto events = std::make_shared<RecordingRoomDelegate>();
    auto alice = connect("alice", events);
    auto bob = connect("bob", std::make_shared<RecordingRoomDelegate>());
    auto local = alice->localParticipant();
    const auto bobSid = bob->localParticipant()->sid();
    auto isPermission = [](const SignalRequest& r) { return r.has_subscription_permission(); };
    auto permissions = [&](const std::shared_ptr<devserver::SignalSession>& session) {
        std::vector<SubscriptionPermission> out;
        for (const auto& r : session->requests()) {
            if (r.has_subscription_permission()) out.push_back(r.subscription_permission());
        }
        return out;
    };

    // Entering connected sends the initial values: everyone allowed.
    auto first = sessionOf(local->sid());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitForRequest(isPermission, kWaitSeconds));
    auto sent = permissions(first);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].all_participants());
    EXPECT_EQ(sent[0].track_permissions_size(), 0);

    // A change while connected is sent at once.
    std::vector<std::shared_ptr<ParticipantTrackPermission>> only;
    only.push_back(std::make_shared<ParticipantTrackPermission>(bobSid, false, std::vector<std::string>{"TR_x"}));
    local->setTrackSubscriptionPermissions(false, only).wait(kWaitSeconds);
    ASSERT_TRUE(waitUntil([&] { return permissions(first).size() == 2; }));
    sent = permissions(first);
    EXPECT_FALSE(sent[1].all_participants());
    ASSERT_EQ(sent[1].track_permissions_size(), 1);
    EXPECT_EQ(sent[1].track_permissions(0).participant_sid(), bobSid);
    EXPECT_FALSE(sent[1].track_permissions(0).all_tracks());
    ASSERT_EQ(sent[1].track_permissions(0).track_sids_size(), 1);
    EXPECT_EQ(sent[1].track_permissions(0).track_sids(0), "TR_x");

    // A quick reconnect enters connected again: the resumed session gets the stored values.
    events->clear();
    first->drop();
    ASSERT_TRUE(events->waitFor("state:connected<-reconnecting", kWaitSeconds));
    std::shared_ptr<devserver::SignalSession> resumed;
    ASSERT_TRUE(waitUntil([&] {
        resumed = sessionOf(local->sid());
        return resumed && resumed != first;
    }));
    ASSERT_TRUE(resumed->waitForRequest(isPermission, kWaitSeconds));
    auto again = permissions(resumed);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again[0].all_participants());
    ASSERT_EQ(again[0].track_permissions_size(), 1);
    EXPECT_EQ(again[0].track_permissions(0).participant_sid(), bobSid);
}

// --- Dynacast and the sender re-computation --------------------------------------------------------

class DynacastE2ETest : public LocalParticipantControlE2ETest {
protected:
    void publish() {
        room = connect("alice", events, RoomOptions(CameraCaptureOptions(), ScreenShareCaptureOptions(),
                                                    AudioCaptureOptions(), VideoPublishOptions(), AudioPublishOptions(),
                                                    false, true));
        track = LocalVideoTrack::createBufferTrack("camera", Track::Source::camera,
                                                   BufferCaptureOptions(Dimensions(1920, 1920), 15));
        capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        push(1280, 720);
        publication = room->localParticipant()->publishVideoTrack(track).wait(kWaitSeconds);
        ASSERT_TRUE(publication);
        session = sessionOf(room->localParticipant()->sid());
        ASSERT_TRUE(session);
        // Applying the server's answer sets the layers' flags from its simulcast description: let
        // the negotiation finish before anything switches them.
        ASSERT_TRUE(waitUntil([&] { return track->transceiver()->currentDirection().has_value(); }));
    }

    // One frame of this size; the capture options' side follows it (a buffer capturer fits every
    // frame into the options' square).
    void push(int width, int height) {
        capturer->setOptions(BufferCaptureOptions(Dimensions(width, width), 15));
        auto buffer = platform::media::CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        {
            platform::media::CVPixelBufferLock lock(*buffer, platform::media::CVPixelBufferLockFlags::readWrite);
            std::memset(buffer->baseAddressOfPlane(0), 90, buffer->bytesPerRowOfPlane(0) * buffer->heightOfPlane(0));
            std::memset(buffer->baseAddressOfPlane(1), 128, buffer->bytesPerRowOfPlane(1) * buffer->heightOfPlane(1));
        }
        timeNs += 100'000'000;
        capturer->capture(buffer, timeNs, platform::webrtc::RTCVideoRotation::rotation0);
    }

    void sendQualities(bool low, bool medium, bool high) {
        SignalResponse response;
        auto* update = response.mutable_subscribed_quality_update();
        update->set_track_sid(publication->sid());
        for (auto [quality, enabled] : {std::pair{pelorix::LOW, low}, {pelorix::MEDIUM, medium}, {pelorix::HIGH, high}}) {
            auto* entry = update->add_subscribed_qualities();
            entry->set_quality(quality);
            entry->set_enabled(enabled);
        }
        session->sendResponse(response);
    }

    // "q+ h- f+" for the sender's encodings now.
    std::string activeLayers() const {
        std::string text;
        for (const auto& e : track->sender()->parameters().encodings) {
            text += (text.empty() ? "" : " ") + e.rid.value_or("?") + (e.isActive ? "+" : "-");
        }
        return text;
    }

    // The widths of each UpdateVideoLayers request the server received, in order.
    std::vector<std::vector<uint32_t>> layerUpdates() const {
        std::vector<std::vector<uint32_t>> out;
        for (const auto& r : session->requests()) {
            if (!r.has_update_layers()) continue;
            EXPECT_EQ(r.update_layers().track_sid(), publication->sid());
            std::vector<uint32_t> widths;
            for (const auto& layer : r.update_layers().layers()) widths.push_back(layer.width());
            out.push_back(widths);
        }
        return out;
    }

    // Waits until the latest layer update the server received has layers of these widths.
    bool waitForLayers(const std::vector<uint32_t>& widths) {
        return waitUntil([&] {
            auto updates = layerUpdates();
            return !updates.empty() && updates.back() == widths;
        });
    }

    std::shared_ptr<RecordingRoomDelegate> events = std::make_shared<RecordingRoomDelegate>();
    std::shared_ptr<Room> room;
    std::shared_ptr<LocalVideoTrack> track;
    std::shared_ptr<BufferCapturer> capturer;
    std::shared_ptr<LocalTrackPublication> publication;
    std::shared_ptr<devserver::SignalSession> session;
    int64_t timeNs = 1'000'000'000;
};

TEST_F(DynacastE2ETest, SubscribedQualitiesSwitchLayersAndASizeChangeNeverSwitchesOnWhatDynacastTurnedOff) {
    publish();
    ASSERT_EQ(activeLayers(), "q+ h+ f+");

    // Only the low layer is wanted: the other two are switched off, as read back from the sender.
    sendQualities(true, false, false);
    ASSERT_TRUE(waitUntil([&] { return activeLayers() == "q+ h- f-"; })) << activeLayers();

    // A new capture size: the encodings are computed again and the layers reported to the server,
    // but what dynacast switched off stays off.
    push(960, 540);
    ASSERT_TRUE(waitForLayers({320, 640, 960}));
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(activeLayers(), "q+ h- f-");
    auto encodings = track->sender()->parameters().encodings;
    ASSERT_EQ(encodings.size(), 3u);
    ASSERT_TRUE(encodings[2].scaleResolutionDownBy.has_value());
    EXPECT_DOUBLE_EQ(*encodings[2].scaleResolutionDownBy, 1.0);  // limits of the new size are applied

    // Everything wanted again: all layers on.
    sendQualities(true, true, true);
    ASSERT_TRUE(waitUntil([&] { return activeLayers() == "q+ h+ f+"; })) << activeLayers();

    // A smaller size has one layer fewer: the unmatched one is off and loses its limits; the
    // update lists only the active computed layers.
    push(640, 360);
    ASSERT_TRUE(waitForLayers({320, 640}));
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(activeLayers(), "q+ h+ f-");
    encodings = track->sender()->parameters().encodings;
    EXPECT_FALSE(encodings[2].maxBitrateBps.has_value());
    EXPECT_FALSE(encodings[2].scaleResolutionDownBy.has_value());
}

TEST_F(DynacastE2ETest, AQualityUpdateAndASizeChangeTogetherEndTheSameInEitherOrder) {
    publish();
    // Size change first, the update right behind it (the re-computation is still debounced).
    push(960, 540);
    sendQualities(true, false, true);
    ASSERT_TRUE(waitForLayers({320, 640, 960}));
    ASSERT_TRUE(waitUntil([&] { return activeLayers() == "q+ h- f+"; })) << activeLayers();
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(activeLayers(), "q+ h- f+");

    // The update first, the size change right behind it.
    sendQualities(false, true, false);
    push(1280, 720);
    ASSERT_TRUE(waitForLayers({320, 640, 1280}));
    ASSERT_TRUE(waitUntil([&] { return activeLayers() == "q- h+ f-"; })) << activeLayers();
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(activeLayers(), "q- h+ f-");
}

// libwebrtc refuses a parameters write as stale when they were read elsewhere in between: both
// writers (a quality update, a size change) make their change again on a fresh read, and log it
// once. Any other refusal is final: reported once, not retried.
TEST_F(DynacastE2ETest, OnlyAStaleParametersWriteIsRetriedAndEachChangeIsLoggedOnce) {
    using Refusal = platform::webrtc::RTCRtpSender::RefusedWrite;
    publish();
    ASSERT_EQ(activeLayers(), "q+ h+ f+");
    testing::LogCapture logs(LogLevel::info);

    // A quality update refused as stale once: switched on a fresh read.
    track->sender()->refuseNextWrite(Refusal::stale);
    sendQualities(true, false, false);
    ASSERT_TRUE(waitUntil([&] { return activeLayers() == "q+ h- f-"; })) << activeLayers();
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(logs.count("setting layer medium to false"), 1u);
    EXPECT_EQ(logs.count("setting layer high to false"), 1u);
    EXPECT_FALSE(logs.contains("Failed to set sender parameters"));

    // A size change refused as stale once: the new limits are applied on a fresh read, and what
    // dynacast switched off stays off.
    track->sender()->refuseNextWrite(Refusal::stale);
    push(960, 540);
    ASSERT_TRUE(waitForLayers({320, 640, 960}));
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(activeLayers(), "q+ h- f-");
    auto encodings = track->sender()->parameters().encodings;
    ASSERT_EQ(encodings.size(), 3u);
    ASSERT_TRUE(encodings[0].scaleResolutionDownBy.has_value());
    EXPECT_DOUBLE_EQ(*encodings[0].scaleResolutionDownBy, 3.0);  // 960 / 320, not 1280's 4
    EXPECT_FALSE(logs.contains("Failed to set sender parameters"));

    // A refusal of another kind is final: one error line, the layers stay as they were.
    track->sender()->refuseNextWrite(Refusal::unmodifiable);
    sendQualities(true, true, true);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Failed to set sender parameters"); }));
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(logs.count("Failed to set sender parameters"), 1u);
    EXPECT_EQ(logs.count("setting layer medium to true"), 1u);
    EXPECT_EQ(activeLayers(), "q+ h- f-");
}

TEST_F(DynacastE2ETest, WithoutDynacastQualityUpdatesChangeNothing) {
    room = connect("alice", events);  // dynacast off by default
    track = LocalVideoTrack::createBufferTrack("camera", Track::Source::camera,
                                               BufferCaptureOptions(Dimensions(1920, 1920), 15));
    capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    push(1280, 720);
    publication = room->localParticipant()->publishVideoTrack(track).wait(kWaitSeconds);
    ASSERT_TRUE(publication);
    session = sessionOf(room->localParticipant()->sid());
    ASSERT_TRUE(waitUntil([&] { return track->transceiver()->currentDirection().has_value(); }));
    sendQualities(true, false, false);
    // The update has been handled once the room has passed it on (flush), and changed nothing.
    ASSERT_TRUE(events->flush(*room));
    PublicationInternals::queue(*publication)->sync([] {});
    EXPECT_EQ(activeLayers(), "q+ h+ f+");
}

// --- Background and foreground --------------------------------------------------------------------

TEST_F(LocalParticipantControlE2ETest, BackgroundSuspendsTheCameraAndForegroundResumesOnlyWhatItSuspended) {
    auto aliceEvents = std::make_shared<RecordingRoomDelegate>();
    auto bobEvents = std::make_shared<RecordingRoomDelegate>();
    auto alice = connect("alice", aliceEvents);
    auto bob = connect("bob", bobEvents);
    auto local = alice->localParticipant();
    auto camera = local->setCamera(true).wait(kWaitSeconds);
    auto screen = local->setScreenShare(true).wait(kWaitSeconds);
    ASSERT_TRUE(camera && screen);
    // The user muted the screen share before: the background leaves it alone.
    local->setScreenShare(false).wait(kWaitSeconds);
    const auto cameraKey = local->sid() + "/" + camera->sid();
    ASSERT_TRUE(bobEvents->waitFor("published:" + cameraKey, kWaitSeconds));

    auto& app = platform::uikit::UIApplication::shared();
    app.didEnterBackground();
    // The mark comes as the suspend begins; the camera is off once its mute has ended.
    ASSERT_TRUE(waitUntil([&] {
        return camera->suspended() && camera->muted() && camera->track()->trackState() == Track::TrackState::stopped;
    })) << "suspended " << camera->suspended() << ", muted " << camera->muted();
    EXPECT_FALSE(screen->suspended());
    EXPECT_TRUE(bobEvents->waitFor("muted:" + cameraKey + ":true", kWaitSeconds));

    app.willEnterForeground();
    // The mark goes as the resume begins; the camera is on again once its unmute has ended.
    EXPECT_TRUE(waitUntil([&] {
        return !camera->suspended() && !camera->muted() && camera->track()->trackState() == Track::TrackState::started;
    })) << "suspended " << camera->suspended() << ", muted " << camera->muted();
    EXPECT_TRUE(bobEvents->waitFor("muted:" + cameraKey + ":false", kWaitSeconds));
    EXPECT_TRUE(screen->muted());  // muted by the user, so it stays muted
    EXPECT_FALSE(screen->suspended());
}

// --- An unpublish that fails half-way --------------------------------------------------------------

TEST_F(LocalParticipantControlE2ETest, AnUnpublishWhoseSenderRemovalFailsKeepsThePublicationAndARetryFinishesIt) {
    auto events = std::make_shared<RecordingRoomDelegate>();
    auto alice = connect("alice", events);
    auto bobEvents = std::make_shared<RecordingRoomDelegate>();
    auto bob = connect("bob", bobEvents);
    auto local = alice->localParticipant();
    auto microphone = local->setMicrophone(true).wait(kWaitSeconds);
    ASSERT_TRUE(microphone);
    const auto key = local->sid() + "/" + microphone->sid();
    ASSERT_TRUE(bobEvents->waitFor("published:" + key, kWaitSeconds));
    ASSERT_TRUE(waitUntil([&] { return server->media()->publishedTrack("room1", microphone->sid()) != nullptr; }));

    RoomInternals::engine(*alice)->publisher()->peerConnection()->refuseNext(
        platform::webrtc::RTCPeerConnection::RefusedOperation::removeTrack);
    try {
        local->unpublish(microphone, true).wait(kWaitSeconds);
        ADD_FAILURE() << "the unpublish succeeded although the sender could not be removed";
    } catch (const EngineError& error) {
        EXPECT_NE(std::string(error.what()).find("failed to remove track"), std::string::npos) << error.what();
    }
    // Still filed, still holding its sender; the server still forwards the track.
    EXPECT_EQ(local->getTrackPublication(microphone->sid()), microphone);
    EXPECT_TRUE(microphone->track()->sender());
    ASSERT_TRUE(events->flush(*alice));
    EXPECT_TRUE(events->eventsStartingWith("localUnpublished:").empty());

    // The retry finishes it: the sender goes, the server drops the track, the others hear it.
    local->unpublish(microphone, true).wait(kWaitSeconds);
    EXPECT_FALSE(local->getTrackPublication(microphone->sid()));
    EXPECT_TRUE(waitUntil([&] { return server->media()->publishedTrack("room1", microphone->sid()) == nullptr; }));
    EXPECT_TRUE(bobEvents->waitFor("unpublished:" + key, kWaitSeconds));
    EXPECT_TRUE(events->waitFor("localUnpublished:" + key, kWaitSeconds));
}

}  // namespace
}  // namespace pelorix::sdk
