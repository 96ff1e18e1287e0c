#pragma once
// The call provider that the host SDK drives: host operations become room operations, room and
// participant events become CallModuleDelegate callbacks, remote video goes on the host's views
// and one remote participant is kept in picture-in-picture.
//
// Life: made by make() (or by the host through the name "OlvexPelorixCallModule.PelorixProvider",
// see CallModuleRegistration.h) with the host's delegate, held strongly. The provider holds its
// room; the room and the participants hold the provider weakly as their observer.
//
// Threads (the provider has no queue of its own):
// - host operations may be called from any thread; the callbacks they make directly
//   (emitAudioPublishedChanged, emitVideoPublishedChanged, didPublisherVideoAvailable,
//   didSessionDisconnected) arrive on the calling thread before the operation returns;
// - callbacks caused by room events arrive on the room's notification queue, those caused by a
//   participant's events on that participant's queue; speaking levels arrive on the main queue;
// - picture-in-picture switches, its controller's creation and the application notifications run
//   on the main queue.
// The fields are kept under one lock that is never held while calling out. The host operations
// that decide from the session's state and then change it (the camera, the microphone, the screen
// share, the session itself) run one at a time under a second lock, so that two threads can never
// both act on the same state; that lock is held over the room-client calls those operations start,
// never over a callback to the host.
//
// Release: a provider released without disconnect() stops its camera and leaves its room, as a
// released Room does; the host hears nothing more from it.
//
// Only events of the room the provider currently uses are acted on: a room replaced by a new
// initSession() is ignored from then on, also by a handler of its that was already running when
// the new session began (a new session begun right after disconnect() is never ended by the old
// room's end). The room that disconnect() dropped still reports its own end (a second
// didSessionDisconnected) while no new session has begun. A session replaced by initSession()
// ends as a disconnected one does, without the callbacks: its camera stops and its room leaves.
//
// Failures the host interface has no callback for are written to the room client's log at
// warning: a failed connect with its reason, an unknown camera resolution name, a second connect
// of a session.
//
// A remote participant is reported unavailable (didParticipantAvailable(identity, false)) by its
// leave and by each dropped track that leaves it with neither audio nor video; a leave brings the
// drops of its tracks along, so the host hears it more than once. One that stays in a connected
// session after such a drop is reported available again at once (see below). Availability is the identity's: while another session of the same identity is
// in the room (a participant that rejoined, or the same user in a second process), the end of one
// session or of its tracks reports nothing.
//
// What the host was last told of each remote identity (whether it is available, whether its
// microphone is muted, whether its video is on) is kept; after every event of the current room
// that touches an identity its true state is derived from the room, and the host is told where
// its last word differs: available while a session of the identity is in the connected room; the
// microphone muted when the identity has a microphone and none of it is unmuted; the video on
// while one of its video publications is subscribed and not muted (a camera and a screen share
// count alike). So when a session connects, everyone present is reported available (also by a
// fresh provider, whatever they publish) and everyone told available who is gone unavailable; a
// microphone that comes back on with a rejoin or a full reconnect is reported unmuted.
//
// Picture-in-picture shows the pinned participant's (setPinParticipant) live video while it has
// one; a newly subscribed video of someone else moves it only when no pin holds it. When the video
// it shows ends (unsubscribed or muted), it moves to another live video, of the same participant
// first; with none it shows "Disconnected".

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OlvexPelorixCallModule/internal/provider/capturer/FilterType.h"
#include "Pelorix/Protocols/ParticipantDelegate.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Types/Options/ConnectOptions.h"
#include "Pelorix/Types/Options/RoomOptions.h"
#include "platform/combine/AnyCancellable.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/host/CallModuleDelegate.h"
#include "platform/host/MobileCameraResolution.h"
#include "platform/host/PelorixWebRtcProvider.h"

namespace pelorix::sdk {
class Room;
class Participant;
class LocalParticipant;
class LocalTrackPublication;
class Track;
class VideoTrack;
}  // namespace pelorix::sdk

namespace olvex::callmodule {

class CustomFilterCapturer;
class PiPController;
class PiPViewRenderer;

// How the module's rooms talk to their server. The defaults are the room client's; an embedding
// application (or a test on loopback) may give its own when it loads the module.
struct SessionOptions {
    std::optional<pelorix::sdk::ConnectOptions> connectOptions;
    std::optional<pelorix::sdk::RoomOptions> roomOptions;
};

class PelorixProvider final : public olvex::core::PelorixWebRtcProvider,
                              public pelorix::sdk::RoomDelegate,
                              public pelorix::sdk::ParticipantDelegate,
                              public std::enable_shared_from_this<PelorixProvider> {
    struct Passkey {};

public:
    static constexpr const char* tag = "PelorixProvider";

    // The provider with the host's delegate (held strongly): no room, camera resolution HIGH, no
    // filter, a stopped picture-in-picture renderer, subscribed to the application's
    // did-become-active and will-resign-active notifications.
    static std::shared_ptr<PelorixProvider> make(std::shared_ptr<olvex::core::CallModuleDelegate> callModule,
                                                 SessionOptions options = {});
    PelorixProvider(Passkey, std::shared_ptr<olvex::core::CallModuleDelegate> callModule, SessionOptions options);
    ~PelorixProvider() override;

    // --- BaseWebRtcProvider ----------------------------------------------------------------------
    void disconnect() override;
    void initPublisher(bool video, bool audio, const std::string& name, const std::string& cameraRes) override;
    // False without a server URL; else starts connecting the current room and answers true. After
    // a session ended (disconnect(), or the room's own end) without a new initSession(), a new room
    // is made on the server URL kept and connected. A session connects once: a second call while its connect is under way or done
    // starts nothing, logs a warning and answers true (the session goes on with the first
    // connect). A connect that fails is logged with its reason at warning; the session may then be
    // connected again.
    bool connectToSession(const std::string& token) override;
    void publishLocalStreamToSession() override {}
    void unpublishLocalStreamFromSession() override {}
    bool subscribeToStream(const std::string& streamId) override { return true; }
    std::shared_ptr<platform::uikit::UIView> newVideoView() override;
    bool cycleVideo() override;
    // Without a local participant nothing is switched: a switch-on reports nothing, a switch-off
    // emitAudioPublishedChanged(false).
    void publishAudio(bool enabled) override;
    void publishVideo(bool enabled) override;
    void attachVideoTrackToView(const std::string& participantId, int num,
                                std::shared_ptr<platform::uikit::UIView>& videoView) override;

    // --- PelorixWebRtcProvider -------------------------------------------------------------------
    // A session still held is ended first, as disconnect() ends it but without a callback: its
    // camera pipeline stops and is dropped (the new session starts its own), and its room leaves.
    bool initSession(const std::string& serverUrl) override;
    void changeBackround(bool enabled) override;
    void setPinParticipant(const std::string& participantId,
                           std::shared_ptr<platform::uikit::UIView>& videoView) override;
    void setParticipantDisconnected(const std::string& participantId) override;
    void publishScreen(bool enabled) override;

    // --- State, for the host's inspection and tests (each read is one locked read) ---------------
    std::shared_ptr<pelorix::sdk::Room> room() const EXCLUDES(mutex_);
    std::optional<std::string> serverUrl() const EXCLUDES(mutex_);
    std::shared_ptr<CustomFilterCapturer> localCapturer() const EXCLUDES(mutex_);
    olvex::core::MobileCameraResolution cameraResolution() const EXCLUDES(mutex_);
    FilterType currentFilter() const EXCLUDES(mutex_);
    std::shared_ptr<pelorix::sdk::Track> currentPipTrack() const EXCLUDES(mutex_);
    std::optional<std::string> currentPipTrackPiD() const EXCLUDES(mutex_);
    const std::shared_ptr<PiPViewRenderer>& pipView() const { return pipView_; }
    std::shared_ptr<PiPController> pipController() const EXCLUDES(mutex_);
    // Whether a mute or unmute of the camera's publication, asked by a switch, has not finished.
    bool cameraSwitchUnderWay() const EXCLUDES(mutex_);

    // --- Picture-in-picture (also used by the event handlers) ------------------------------------
    // Switches the picture-in-picture track unless it is the current one (the same track object: a
    // track subscribed again keeps its id); the switch runs on the main queue.
    void setPiPViewVideoTrack(const std::shared_ptr<pelorix::sdk::Track>& track, const std::string& participantId);
    // Creates the picture-in-picture controller once, carried by a tiny view in the grand-parent of
    // `videoView`. Main queue.
    void newPiPController(const std::shared_ptr<platform::uikit::UIView>& videoView, bool portrait);
    static bool isPortraitMode(const std::shared_ptr<pelorix::sdk::Track>& videoTrack);

    // The track of the participant's video publication number `index`, when it is a video track.
    static std::shared_ptr<pelorix::sdk::Track> getVideoTrack(int index,
                                                             const std::shared_ptr<pelorix::sdk::Participant>& participant);

    // --- RoomDelegate (room's notification queue) ------------------------------------------------
    void roomDidUpdate(pelorix::sdk::Room& room, const pelorix::sdk::ConnectionState& connectionState,
                       const pelorix::sdk::ConnectionState& oldValue) override;
    void roomParticipantDidJoin(pelorix::sdk::Room& room,
                                const std::shared_ptr<pelorix::sdk::RemoteParticipant>& participant) override;
    void roomParticipantDidLeave(pelorix::sdk::Room& room,
                                 const std::shared_ptr<pelorix::sdk::RemoteParticipant>& participant) override;
    void roomLocalParticipantDidPublishPublication(
        pelorix::sdk::Room& room, const std::shared_ptr<pelorix::sdk::LocalParticipant>& participant,
        const std::shared_ptr<pelorix::sdk::LocalTrackPublication>& publication) override;
    void roomLocalParticipantDidUnpublishPublication(
        pelorix::sdk::Room& room, const std::shared_ptr<pelorix::sdk::LocalParticipant>& participant,
        const std::shared_ptr<pelorix::sdk::LocalTrackPublication>& publication) override;
    void roomParticipantDidSubscribePublication(pelorix::sdk::Room& room,
                                                const std::shared_ptr<pelorix::sdk::RemoteParticipant>& participant,
                                                const std::shared_ptr<pelorix::sdk::RemoteTrackPublication>& publication,
                                                const std::shared_ptr<pelorix::sdk::Track>& track) override;
    void roomParticipantPublicationDidUpdateStreamState(
        pelorix::sdk::Room& room, const std::shared_ptr<pelorix::sdk::RemoteParticipant>& participant,
        const std::shared_ptr<pelorix::sdk::RemoteTrackPublication>& publication,
        pelorix::sdk::StreamState streamState) override;
    void roomParticipantDidUnsubscribePublication(pelorix::sdk::Room& room,
                                                  const std::shared_ptr<pelorix::sdk::RemoteParticipant>& participant,
                                                  const std::shared_ptr<pelorix::sdk::RemoteTrackPublication>& publication,
                                                  const std::shared_ptr<pelorix::sdk::Track>& track) override;

    // --- ParticipantDelegate (the participant's notification queue) ------------------------------
    void participantDidUpdateConnectionQuality(pelorix::sdk::Participant& participant,
                                               pelorix::sdk::ConnectionQuality quality) override;
    void participantDidUpdateSpeaking(pelorix::sdk::Participant& participant, bool speaking) override;
    void participantPublicationDidUpdateMuted(pelorix::sdk::Participant& participant,
                                              const std::shared_ptr<pelorix::sdk::TrackPublication>& publication,
                                              bool muted) override;

    // The host's quality level of a connection quality: poor 0, good 1, excellent 2, else -1.
    static int qualityLevel(pelorix::sdk::ConnectionQuality quality);

private:
    void subscribeToApplication();
    // disconnect(), for the host (`ended` null) or for the end of the room `ended`, which is acted on
    // only while that room is still the one events are taken from (see isCurrentRoom).
    void endSession(const pelorix::sdk::Room* ended) EXCLUDES(operationMutex_, mutex_);
    // Stops the camera pipeline `capturer` and leaves `room` (each when present), keeping the room
    // alive until its leave and clean-up have run.
    void stopSession(std::shared_ptr<CustomFilterCapturer> capturer, std::shared_ptr<pelorix::sdk::Room> room);
    // didParticipantAvailable(identity, available), when `room` is still the one events are taken
    // from; the check and the callback are one step against a new session's announcements.
    void reportAvailability(const pelorix::sdk::Room& room, const std::string& identity, bool available)
        EXCLUDES(availabilityMutex_);
    // The session of `room` connected: the host's word on everyone present and everyone it was told
    // of is brought to the room's state.
    void announcePresentParticipants(pelorix::sdk::Room& room) EXCLUDES(availabilityMutex_);
    // Brings the host's word on `identity` to the room's state (see the header's description), when
    // `room` is still the one events are taken from.
    void settleWord(const pelorix::sdk::Room& room, const std::string& identity) EXCLUDES(availabilityMutex_);
    void settleWordLocked(const pelorix::sdk::Room& room, const std::string& identity) REQUIRES(availabilityMutex_);
    // Chooses the picture-in-picture track again on the main queue (see the header's description);
    // `arrived` is a video just subscribed, which takes picture-in-picture unless a pin holds it.
    void settlePictureInPicture(const std::shared_ptr<pelorix::sdk::Track>& arrived, const std::string& arrivedId);
    void choosePictureInPicture(const std::shared_ptr<pelorix::sdk::Track>& arrived, const std::string& arrivedId);
    void applicationDidBecomeActive();
    void applicationWillResignActive();
    void startAndPublishCameraStream() REQUIRES(operationMutex_) EXCLUDES(mutex_);
    // The pipeline's track has no publication (its publish was cut off): publishes it again.
    void publishCameraTrackAgain(const std::shared_ptr<pelorix::sdk::LocalParticipant>& participant)
        REQUIRES(operationMutex_) EXCLUDES(mutex_);
    // Brings a new microphone publication to the host's last microphone switch.
    void applyMicrophoneChoice(const std::shared_ptr<pelorix::sdk::LocalTrackPublication>& publication)
        EXCLUDES(mutex_);
    // Brings the camera's publication, when there is one, to the host's last camera switch: mutes or
    // unmutes it, one change at a time; a switch made while one runs is applied when it ends.
    void applyCameraChoice() EXCLUDES(mutex_);
    // The camera's publication: the first local video publication whose source is the camera.
    static std::shared_ptr<pelorix::sdk::LocalTrackPublication> cameraPublication(
        const std::shared_ptr<pelorix::sdk::LocalParticipant>& participant);
    // True when events of `room` are to be acted on (the current room; or, with no current room,
    // the one disconnect() dropped last).
    bool isCurrentRoom(const pelorix::sdk::Room& room) const EXCLUDES(mutex_);
    bool isCurrentRoom(const pelorix::sdk::Participant& participant) const EXCLUDES(mutex_);
    // The local participant of the current room, or null.
    std::shared_ptr<pelorix::sdk::LocalParticipant> currentLocalParticipant() const EXCLUDES(mutex_);
    void makeGraphNoisy(const std::string& participantId, float audioLevel);
    void speakingInBackground(const std::shared_ptr<pelorix::sdk::Room>& room);
    std::shared_ptr<PiPViewRenderer> makePiPRenderer();
    void stopPictureInPicture();
    void showDisconnectedInPiP();
    void log(const std::string& message) const;
    // A line at warning in the room client's log.
    static void warn(const std::string& message, const char* function = __builtin_FUNCTION());

    const std::shared_ptr<olvex::core::CallModuleDelegate> callModule_;
    const SessionOptions sessionOptions_;
    const std::shared_ptr<PiPViewRenderer> pipView_;

    // Host operations one at a time; taken before mutex_ when both are held. Not recursive: no
    // operation calls another, and none calls out to the host or waits for a room event while it
    // holds the lock (room events reach the provider on the room's queues, never on the caller's).
    platform::Mutex operationMutex_ ACQUIRED_BEFORE(mutex_);
    mutable platform::Mutex mutex_;
    std::shared_ptr<pelorix::sdk::Room> room_ GUARDED_BY(mutex_);
    std::weak_ptr<pelorix::sdk::Room> endedRoom_ GUARDED_BY(mutex_);
    std::optional<std::string> serverUrl_ GUARDED_BY(mutex_);
    std::shared_ptr<CustomFilterCapturer> localCapturer_ GUARDED_BY(mutex_);
    // The host's last camera switch while the pipeline exists (on from its start; none without a
    // pipeline). The camera's publication follows it, also when the publication appears after the
    // switch or a mute or unmute is still under way when it comes.
    std::optional<bool> cameraChoice_ GUARDED_BY(mutex_);
    // The host's last microphone switch in this session (none before the first). A microphone
    // published later (again after a full reconnect) follows it.
    std::optional<bool> microphoneChoice_ GUARDED_BY(mutex_);
    // A mute or unmute of the camera's publication is under way.
    bool cameraSwitching_ GUARDED_BY(mutex_) = false;
    // The choice or the publication changed while it was under way: look again when it ends.
    bool cameraRecheck_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<PiPController> pipController_ GUARDED_BY(mutex_);
    std::weak_ptr<pelorix::sdk::Track> currentPipTrack_ GUARDED_BY(mutex_);
    std::optional<std::string> currentPipTrackPiD_ GUARDED_BY(mutex_);
    olvex::core::MobileCameraResolution cameraResolution_ GUARDED_BY(mutex_) =
        olvex::core::MobileCameraResolution::HIGH;
    std::vector<platform::combine::AnyCancellable> cancellables_ GUARDED_BY(mutex_);
    FilterType currentFilter_ GUARDED_BY(mutex_) = FilterType::none;
    // A connect of room_ was started and has not failed.
    bool connectStarted_ GUARDED_BY(mutex_) = false;
    // Set once the host ends or replaces the session whose connect it belongs to.
    std::shared_ptr<std::atomic<bool>> connectLeftByHost_ GUARDED_BY(mutex_);
    // Between the application's will-resign-active and did-become-active: a track that comes to
    // picture-in-picture then renders at once.
    bool applicationInactive_ GUARDED_BY(mutex_) = false;

    // Held over the check of the room and the host's callbacks on a remote identity (availability,
    // microphone, video), so that an old room's report that passed its check ends before a new
    // session's announcements look, and each word is recorded with the callback that says it. Taken
    // before mutex_; no host operation takes it.
    platform::Mutex availabilityMutex_ ACQUIRED_BEFORE(mutex_);
    // The host's last word on a remote identity.
    struct Word {
        std::optional<bool> available;
        bool microphoneMuted = false;
        std::optional<bool> video;
    };
    std::map<std::string, Word> told_ GUARDED_BY(availabilityMutex_);
    // The participant the host pinned for picture-in-picture.
    std::optional<std::string> pinned_ GUARDED_BY(mutex_);
};

}  // namespace olvex::callmodule
