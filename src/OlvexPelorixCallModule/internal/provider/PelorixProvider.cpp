#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"

#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Types/Errors.h"
#include "Pelorix/Track/VideoTrack.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/Logger.h"
#include "platform/promises/PromiseError.h"
#include "Pelorix/Support/Loggable.h"
#include "platform/uikit/NotificationCenter.h"

namespace olvex::callmodule {

using olvex::core::MobileCameraResolution;
using pelorix::sdk::LocalParticipant;
using pelorix::sdk::LocalTrackPublication;
using pelorix::sdk::Room;
using pelorix::sdk::Track;
using platform::dispatch::DispatchQueue;

namespace {

platform::avfoundation::AVCaptureSessionPreset presetOf(MobileCameraResolution resolution) {
    switch (resolution) {
        case MobileCameraResolution::LOW: return platform::avfoundation::AVCaptureSessionPreset640x480;
        case MobileCameraResolution::MEDIUM: return platform::avfoundation::AVCaptureSessionPreset1280x720;
        case MobileCameraResolution::HIGH: return platform::avfoundation::AVCaptureSessionPreset1920x1080;
    }
    return platform::avfoundation::AVCaptureSessionPreset1920x1080;
}

std::string optionalText(const std::optional<std::string>& value) {
    return value ? "Optional(\"" + *value + "\")" : "nil";
}

std::string policyText(platform::webrtc::RTCIceTransportPolicy policy) {
    switch (policy) {
        case platform::webrtc::RTCIceTransportPolicy::none: return "none";
        case platform::webrtc::RTCIceTransportPolicy::relay: return "relay";
        case platform::webrtc::RTCIceTransportPolicy::noHost: return "noHost";
        case platform::webrtc::RTCIceTransportPolicy::all: return "all";
    }
    return "unknown";
}

std::string describe(const pelorix::sdk::ConnectOptions& options) {
    return std::string("ConnectOptions(autoSubscribe: ") + (options.autoSubscribe() ? "true" : "false") +
           ", protocolVersion: " + pelorix::sdk::toString(options.protocolVersion()) + ")";
}

// Runs `fn` with the main queue's exclusion: at once on the main thread, else as a sync job.
template <class F>
auto onMain(F&& fn) -> std::invoke_result_t<F&> {
    if (DispatchQueue::isMainThread()) return fn();
    return DispatchQueue::main()->sync(std::forward<F>(fn));
}

}  // namespace

std::shared_ptr<PelorixProvider> PelorixProvider::make(std::shared_ptr<olvex::core::CallModuleDelegate> callModule,
                                                       SessionOptions options) {
    auto provider = std::make_shared<PelorixProvider>(Passkey{}, std::move(callModule), std::move(options));
    provider->subscribeToApplication();
    return provider;
}

PelorixProvider::PelorixProvider(Passkey, std::shared_ptr<olvex::core::CallModuleDelegate> callModule,
                                 SessionOptions options)
    : callModule_(std::move(callModule)), sessionOptions_(std::move(options)), pipView_(makePiPRenderer()) {}

PelorixProvider::~PelorixProvider() {
    std::vector<platform::combine::AnyCancellable> subscriptions;
    std::shared_ptr<CustomFilterCapturer> capturer;
    std::shared_ptr<Room> current;
    {
        std::lock_guard lock(mutex_);
        subscriptions.swap(cancellables_);
        capturer = std::exchange(localCapturer_, nullptr);
        current = std::exchange(room_, nullptr);
    }
    subscriptions.clear();
    // Released without disconnect(): the camera stops and the room is left, with no callback to a
    // host that has let go. The room stays alive until its leave and clean-up have run.
    if (capturer) capturer->stopCapture();
    if (current) current->disconnect().always(DispatchQueue::main(), [current] {});
}

void PelorixProvider::log(const std::string& message) const {
    olvex::core::Logger::d(tag, [message] { return message; });
}

void PelorixProvider::warn(const std::string& message, const char* function) {
    pelorix::sdk::logFor<PelorixProvider>(message, pelorix::sdk::LogLevel::warning, __FILE__, function);
}

void PelorixProvider::subscribeToApplication() {
    auto& center = platform::uikit::NotificationCenter::defaultCenter();
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    auto subscribe = [&](const char* name, void (PelorixProvider::*handler)()) {
        auto token = center.addObserver(name, DispatchQueue::main(), [weak, handler](const std::string&) {
            if (auto self = weak.lock()) ((*self).*handler)();
        });
        return platform::combine::AnyCancellable([token] {
            platform::uikit::NotificationCenter::defaultCenter().removeObserver(token);
        });
    };
    auto becameActive = subscribe(platform::uikit::UIApplicationDidBecomeActiveNotification,
                                  &PelorixProvider::applicationDidBecomeActive);
    auto resigning = subscribe(platform::uikit::UIApplicationWillResignActiveNotification,
                               &PelorixProvider::applicationWillResignActive);
    std::lock_guard lock(mutex_);
    cancellables_.push_back(std::move(becameActive));
    cancellables_.push_back(std::move(resigning));
}

// --- State --------------------------------------------------------------------------------------

std::shared_ptr<Room> PelorixProvider::room() const {
    std::lock_guard lock(mutex_);
    return room_;
}
std::optional<std::string> PelorixProvider::serverUrl() const {
    std::lock_guard lock(mutex_);
    return serverUrl_;
}
std::shared_ptr<CustomFilterCapturer> PelorixProvider::localCapturer() const {
    std::lock_guard lock(mutex_);
    return localCapturer_;
}
MobileCameraResolution PelorixProvider::cameraResolution() const {
    std::lock_guard lock(mutex_);
    return cameraResolution_;
}
FilterType PelorixProvider::currentFilter() const {
    std::lock_guard lock(mutex_);
    return currentFilter_;
}
std::shared_ptr<Track> PelorixProvider::currentPipTrack() const {
    std::lock_guard lock(mutex_);
    return currentPipTrack_.lock();
}
std::optional<std::string> PelorixProvider::currentPipTrackPiD() const {
    std::lock_guard lock(mutex_);
    return currentPipTrackPiD_;
}
std::shared_ptr<PiPController> PelorixProvider::pipController() const {
    std::lock_guard lock(mutex_);
    return pipController_;
}
bool PelorixProvider::cameraSwitchUnderWay() const {
    std::lock_guard lock(mutex_);
    return cameraSwitching_;
}

std::shared_ptr<LocalParticipant> PelorixProvider::currentLocalParticipant() const {
    auto current = room();
    return current ? current->localParticipant() : nullptr;
}

std::shared_ptr<LocalTrackPublication> PelorixProvider::cameraPublication(
    const std::shared_ptr<LocalParticipant>& participant) {
    if (!participant) return nullptr;
    for (const auto& publication : participant->localVideoTracks()) {
        if (publication->source() == Track::Source::camera) return publication;
    }
    return nullptr;
}

std::shared_ptr<Track> PelorixProvider::getVideoTrack(int index,
                                                      const std::shared_ptr<pelorix::sdk::Participant>& participant) {
    if (!participant || index < 0) return nullptr;
    const auto publications = participant->videoTracks();
    if (static_cast<size_t>(index) >= publications.size()) return nullptr;
    auto track = publications[static_cast<size_t>(index)]->track();
    return std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(track) ? track : nullptr;
}

// --- Session ------------------------------------------------------------------------------------

bool PelorixProvider::initSession(const std::string& serverUrl) {
    std::lock_guard operation(operationMutex_);
    auto room = Room::make(shared_from_this(), sessionOptions_.connectOptions, sessionOptions_.roomOptions);
    std::shared_ptr<Room> previous;
    std::shared_ptr<CustomFilterCapturer> capturer;
    {
        std::lock_guard lock(mutex_);
        serverUrl_ = serverUrl;
        previous = std::exchange(room_, room);
        endedRoom_.reset();
        connectStarted_ = false;
        if (auto left = std::exchange(connectLeftByHost_, nullptr)) *left = true;
        // The new session starts its own camera: the old pipeline captures for the old room.
        capturer = std::exchange(localCapturer_, nullptr);
        cameraChoice_.reset();
        microphoneChoice_.reset();
    }
    // The session held before ends as a disconnected one does; its events are ignored from now on.
    if (previous || capturer) log("A new session replaces the current one");
    stopSession(std::move(capturer), std::move(previous));
    return true;
}

void PelorixProvider::initPublisher(bool, bool, const std::string&, const std::string& cameraRes) {
    std::lock_guard operation(operationMutex_);
    const auto named = olvex::core::mobileCameraResolutionFromRawValue(cameraRes);
    if (!named) warn("Unknown camera resolution \"" + cameraRes + "\": HIGH is used");
    const auto resolution = named.value_or(MobileCameraResolution::HIGH);
    std::lock_guard lock(mutex_);
    cameraResolution_ = resolution;
}

bool PelorixProvider::connectToSession(const std::string& token) {
    std::lock_guard operation(operationMutex_);
    std::shared_ptr<Room> fresh;
    if (!room() && serverUrl()) {
        fresh = Room::make(shared_from_this(), sessionOptions_.connectOptions, sessionOptions_.roomOptions);
    }
    std::optional<std::string> url;
    std::shared_ptr<Room> current;
    std::shared_ptr<std::atomic<bool>> leftByHost;
    {
        std::lock_guard lock(mutex_);
        url = serverUrl_;
        if (!url) return false;
        if (!room_) {
            // The session ended (disconnect() or the room's own end) and no new one was begun: a new
            // room on the server URL kept, whose events are taken from now on. (The room is made
            // under the operation lock, which every change of room_ holds.)
            room_ = fresh;
            endedRoom_.reset();
            connectStarted_ = false;
            if (fresh) log("The session had ended: a new one begins on the same server");
        }
        current = room_;
        if (!current) return false;
        // A second connect would clean up the first one's work under way and end both.
        if (!connectStarted_) {
            connectStarted_ = true;
            connectLeftByHost_ = std::make_shared<std::atomic<bool>>(false);
            leftByHost = connectLeftByHost_;
        }
    }
    if (!leftByHost) {
        warn("The session is already connecting or connected: this connect is not started");
        return true;
    }
    const auto options = sessionOptions_.connectOptions.value_or(pelorix::sdk::ConnectOptions());
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    std::weak_ptr<Room> weakRoom = current;
    auto connecting = current->connect(*url, token, options);
    connecting.then(DispatchQueue::main(), [weak, options](const std::shared_ptr<Room>& connected) {
        auto self = weak.lock();
        if (!self || !connected) return;
        self->log("Connected to Room " + optionalText(connected->name()) + " " + describe(options) +
                  " policy=" + policyText(options.rtcConfiguration()->iceTransportPolicy));
    });
    connecting.catchError(DispatchQueue::main(), [weak, weakRoom, leftByHost, url = *url](std::exception_ptr error) {
        const auto text = "Failed to connect to Room at " + url + ": " + platform::promises::describe(error);
        auto self = weak.lock();
        // A connect that the host ended (disconnect() or a new session) is no fault.
        if (self && leftByHost->load()) {
            self->log(text);
        } else {
            warn(text, "connectToSession");
        }
        auto room = weakRoom.lock();
        if (!self || !room) return;
        // The session may be connected again.
        std::lock_guard lock(self->mutex_);
        if (self->room_ == room) self->connectStarted_ = false;
    });
    return true;
}

void PelorixProvider::disconnect() { endSession(nullptr); }

void PelorixProvider::endSession(const Room* ended) {
    {
        std::lock_guard operation(operationMutex_);
        std::shared_ptr<CustomFilterCapturer> capturer;
        std::shared_ptr<Room> current;
        {
            std::lock_guard lock(mutex_);
            // Looked at again under the operation lock that initSession() takes: a session begun
            // since the handler of the room's end first looked is not the one that ended.
            if (ended && !(room_ ? room_.get() == ended : endedRoom_.lock().get() == ended)) return;
            capturer = std::exchange(localCapturer_, nullptr);
            cameraChoice_.reset();
            microphoneChoice_.reset();
            current = std::exchange(room_, nullptr);
            connectStarted_ = false;
            auto left = std::exchange(connectLeftByHost_, nullptr);
            if (left && !ended) *left = true;
            if (current) endedRoom_ = current;
        }
        // The room stays alive until its leave and clean-up have run, so that it still reports its end.
        stopSession(std::move(capturer), std::move(current));
    }
    if (ended) {
        // A session begun since the lock was released is not the one that ended: its host does not
        // hear the old room's end.
        std::lock_guard lock(mutex_);
        if (room_ || endedRoom_.lock().get() != ended) return;
    }
    stopPictureInPicture();
    callModule_->didSessionDisconnected();
}

void PelorixProvider::stopSession(std::shared_ptr<CustomFilterCapturer> capturer, std::shared_ptr<Room> room) {
    if (capturer) {
        std::weak_ptr<PelorixProvider> weak = weak_from_this();
        capturer->stopCapture().then(DispatchQueue::main(), [weak](bool) {
            if (auto self = weak.lock()) self->log("Capture session has stopped");
        });
    }
    if (room) room->disconnect().always(DispatchQueue::main(), [room] {});
}

// --- Local media --------------------------------------------------------------------------------

void PelorixProvider::publishAudio(bool enabled) {
    {
        std::lock_guard operation(operationMutex_);
        auto participant = currentLocalParticipant();
        // No session to publish in: the microphone is not published, whatever was asked.
        if (!participant && enabled) return;
        {
            std::lock_guard lock(mutex_);
            // Already so when the microphone reads so and it was also the last switch: the flag
            // alone does not tell while a mute or unmute has not finished.
            const bool on = participant && participant->isMicrophoneEnabled();
            if (participant && on == enabled && microphoneChoice_.value_or(enabled) == enabled) return;
            microphoneChoice_ = enabled;
        }
        // The last switch wins: the participant queues each change after the one under way.
        if (participant) participant->setMicrophone(enabled);
    }
    // Reported at once: the microphone change itself finishes later.
    callModule_->emitAudioPublishedChanged(enabled);
}

void PelorixProvider::publishVideo(bool enabled) {
    std::shared_ptr<pelorix::sdk::LocalParticipant> participant;
    std::shared_ptr<Track> available;
    {
        // The state read and the camera start are one step: a second switch-on finds the first
        // one's pipeline instead of starting another camera.
        std::lock_guard operation(operationMutex_);
        participant = currentLocalParticipant();
        auto camera = cameraPublication(participant);
        const bool muted = camera ? camera->muted() : true;
        const bool pipeline = localCapturer() != nullptr;
        {
            std::lock_guard lock(mutex_);
            // Already in the asked state when the publication's flag says so and it was also the
            // last switch. The flag alone does not tell while the camera's first publish is under
            // way (no publication yet reads as muted) or while a mute or unmute has not finished.
            if (pipeline && muted != enabled && cameraChoice_.value_or(enabled) == enabled) return;
            if (pipeline) cameraChoice_ = enabled;
        }

        if (enabled) {
            log("Capture session has started");
            if (!pipeline) {
                startAndPublishCameraStream();
            } else if (!camera) {
                publishCameraTrackAgain(participant);
            }
            if (camera) {
                auto track = camera->track();
                if (std::dynamic_pointer_cast<pelorix::sdk::VideoTrack>(track)) available = track;
            }
        }
        // Mutes or unmutes the camera's publication, also one that appeared since it was read above;
        // one still on its way follows the choice when it is published.
        applyCameraChoice();
    }
    if (!enabled) {
        callModule_->emitVideoPublishedChanged(false);
    } else if (available) {
        callModule_->didPublisherVideoAvailable(participant ? participant->identity() : "unknownLocalIdentity",
                                                available->id(), true);
    }
}

void PelorixProvider::applyCameraChoice() {
    auto camera = cameraPublication(currentLocalParticipant());
    if (!camera) return;
    const bool muted = camera->muted();
    bool enabled = false;
    {
        std::lock_guard lock(mutex_);
        if (!cameraChoice_) return;
        // A mute and an unmute under way together would each find the other's change unfinished
        // and skip or undo it: the running one looks again when it ends.
        if (cameraSwitching_) {
            cameraRecheck_ = true;
            return;
        }
        enabled = *cameraChoice_;
        // A switch-off is always applied: a camera that reads as muted may be so only by the
        // application's move to the background (its return would unmute it; the publication's mute
        // ends that suspension) or have an unmute still under way. A mute of a muted track changes
        // nothing.
        if (enabled && !muted) return;
        // Held back by the application's move to the background: it comes back with the return.
        if (enabled && camera->suspended()) return;
        cameraSwitching_ = true;
        cameraRecheck_ = false;
    }
    auto change = enabled ? camera->unmute() : camera->mute();
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    change.always(DispatchQueue::main(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        bool again = false;
        {
            std::lock_guard lock(self->mutex_);
            self->cameraSwitching_ = false;
            again = std::exchange(self->cameraRecheck_, false);
        }
        if (again) self->applyCameraChoice();
    });
}

// Runs under operationMutex_ (publishVideo). A publish still on its way is joined, not repeated.
void PelorixProvider::publishCameraTrackAgain(const std::shared_ptr<LocalParticipant>& participant) {
    auto capturer = localCapturer();
    auto track = capturer ? capturer->track() : nullptr;
    if (!participant || !track) return;
    log("Publishing the camera track again");
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    participant->publishVideoTrack(track).catchError(DispatchQueue::main(), [weak](std::exception_ptr error) {
        if (auto self = weak.lock()) {
            self->log("Publishing the camera track again failed: " + pelorix::sdk::errorDescription(error));
        }
    });
}

// Runs under operationMutex_ (publishVideo).
void PelorixProvider::startAndPublishCameraStream() {
    auto participant = currentLocalParticipant();
    if (!participant) return;
    auto capturer = publishFiltredCamTrack(participant);
    if (!capturer) return;
    capturer->setCameraResolution(presetOf(cameraResolution()));
    {
        std::lock_guard lock(mutex_);
        localCapturer_ = capturer;
        cameraChoice_ = true;
    }
    std::weak_ptr<PelorixProvider> weak = weak_from_this();
    capturer->startCapture().then(DispatchQueue::main(), [weak, capturer](bool) {
        auto self = weak.lock();
        if (!self) return;
        self->log("Capture session has started");
        // Read and applied under the lock that changeBackround() writes under, so a switch made
        // while the camera started is not overwritten by the value read before it.
        std::lock_guard lock(self->mutex_);
        if (auto reader = capturer->frameReader()) reader->setFilter(self->currentFilter_);
    });
}

void PelorixProvider::changeBackround(bool enabled) {
    const auto filter = enabled ? FilterType::blur : FilterType::none;
    std::lock_guard lock(mutex_);
    currentFilter_ = filter;
    if (!localCapturer_) return;
    if (auto reader = localCapturer_->frameReader()) reader->setFilter(filter);
}

bool PelorixProvider::cycleVideo() {
    // Two switches at once would rebuild the capture session over each other.
    std::lock_guard operation(operationMutex_);
    auto capturer = localCapturer();
    if (!capturer || !capturer->frameReader()) return false;
    capturer->switchCameraPosition();
    return true;
}

void PelorixProvider::publishScreen(bool enabled) {
    std::lock_guard operation(operationMutex_);
    if (auto participant = currentLocalParticipant()) participant->setScreenShare(enabled);
}

std::shared_ptr<platform::uikit::UIView> PelorixProvider::newVideoView() {
    return onMain([] { return std::static_pointer_cast<platform::uikit::UIView>(pelorix::sdk::VideoView::create()); });
}

}  // namespace olvex::callmodule
