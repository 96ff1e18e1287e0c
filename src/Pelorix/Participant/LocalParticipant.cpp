#include "Pelorix/Participant/LocalParticipant.h"

#include <utility>

#include "Pelorix/Broadcast/BroadcastScreenCapturer.h"
#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Extensions/BroadcastPicker.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protos/MessageText.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Publications/PublicationInternals.h"
#include "Pelorix/Support/Utils.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCRtpTransceiver.h"

namespace pelorix::sdk {

namespace {

std::string permissionsText(const ParticipantPermissions& p) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("ParticipantPermissions(canSubscribe: ") + b(p.canSubscribe) + ", canPublish: " + b(p.canPublish) +
           ", canPublishData: " + b(p.canPublishData) + ", hidden: " + b(p.hidden) + ", recorder: " + b(p.recorder) + ")";
}

std::string optionsText(const std::optional<PublishOptions>& options) {
    if (!options) return "nil";
    return std::holds_alternative<VideoPublishOptions>(*options) ? "VideoPublishOptions" : "AudioPublishOptions";
}

std::string encodingsText(const std::vector<platform::webrtc::RTCRtpEncodingParameters>& encodings) {
    std::string text = "[";
    for (size_t i = 0; i < encodings.size(); ++i) {
        const auto& e = encodings[i];
        if (i) text += ", ";
        text += "(rid: " + e.rid.value_or("nil") + ", active: " + (e.isActive ? "true" : "false") +
                ", maxBitrate: " + (e.maxBitrateBps ? std::to_string(*e.maxBitrateBps) : "nil") + ")";
    }
    return text + "]";
}

// What the add-track step hands on: the transceiver init built while the request was populated.
using PopulateResult = platform::webrtc::RTCRtpTransceiverInit;
using AddTrackResult = SignalClient::AddTrackResult<PopulateResult>;
using PublicationPtr = std::shared_ptr<LocalTrackPublication>;

constexpr const char* kLeftWhilePublishing = "the room was left while publishing";

bool unsentForWantOfSignalling(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignalClientError& e) {
        return e.kind() == SignalClientError::Kind::state &&
               (e.message() == "Not connected" || e.message() == "WebSocket is nil");
    } catch (...) {
        return false;
    }
}

// Fulfils `result` on `q` once `done()` answers true, asking every 0.1 s.
void pollUntil(const std::shared_ptr<platform::dispatch::DispatchQueue>& q, std::function<bool()> done,
               Promise<void> result) {
    if (done()) {
        result.fulfill();
        return;
    }
    q->asyncAfter(0.1, [q, done = std::move(done), result]() mutable { pollUntil(q, std::move(done), result); });
}

// An add-track that the signalling's loss left unanswered: its wait was reset with the socket, or
// ran out while the room was not connected; or one that found no signalling to be sent on (the
// socket had ended, and the reconnect had not yet begun or was between its attempts).
bool lostWithTheSignalling(std::exception_ptr error, bool connected) {
    auto text = errorDescription(error);
    return text.find("resetting pending promise") != std::string::npos ||
           (!connected && text.find("server didn't respond to addTrack request") != std::string::npos) ||
           unsentForWantOfSignalling(error);
}
}  // namespace

std::shared_ptr<LocalParticipant> LocalParticipant::make(const std::string& sid, const std::string& identity,
                                                         const std::string& name, std::shared_ptr<Room> room,
                                                         const std::optional<ParticipantInfo>& info) {
    auto participant = std::make_shared<LocalParticipant>(Passkey{}, sid, identity, name, std::move(room));
    participant->installStateObserver();
    if (info) participant->updateFromInfo(*info);
    return participant;
}

LocalParticipant::LocalParticipant(Passkey, std::string sid, std::string identity, std::string name,
                                   std::shared_ptr<Room> room)
    : Participant(std::move(sid), std::move(identity), std::move(name), std::move(room)) {}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localAudioTracks() const {
    std::vector<std::shared_ptr<LocalTrackPublication>> result;
    for (const auto& publication : audioTracks()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) result.push_back(local);
    }
    return result;
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localVideoTracks() const {
    std::vector<std::shared_ptr<LocalTrackPublication>> result;
    for (const auto& publication : videoTracks()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) result.push_back(local);
    }
    return result;
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::getTrackPublication(const std::string& sid) const {
    return state().read([&](const State& s) -> std::shared_ptr<LocalTrackPublication> {
        auto it = s.tracks.find(sid);
        return it == s.tracks.end() ? nullptr : std::dynamic_pointer_cast<LocalTrackPublication>(it->second);
    });
}

bool LocalParticipant::allParticipantsAllowed() const {
    std::lock_guard lock(mutex_);
    return allParticipantsAllowed_;
}

std::vector<std::shared_ptr<ParticipantTrackPermission>> LocalParticipant::trackPermissions() const {
    std::lock_guard lock(mutex_);
    return trackPermissions_;
}

Promise<void> LocalParticipant::setTrackSubscriptionPermissions(
    bool allParticipantsAllowed, std::vector<std::shared_ptr<ParticipantTrackPermission>> trackPermissions) {
    {
        std::lock_guard lock(mutex_);
        allParticipantsAllowed_ = allParticipantsAllowed;
        trackPermissions_ = std::move(trackPermissions);
    }
    return sendTrackSubscriptionPermissions();
}

Promise<void> LocalParticipant::sendTrackSubscriptionPermissions() {
    auto room = roomInterface();
    if (!room || !room->connectionState().isConnected()) return Promise<void>::fulfilled();
    return room->sendUpdateSubscriptionPermission(allParticipantsAllowed(), trackPermissions());
}

Promise<void> LocalParticipant::resendMuteSignals() {
    std::vector<Promise<void>> sends;
    for (const auto& [sid, publication] : tracks()) {
        if (publication->muteSignalPending()) sends.push_back(publication->resendMuteSignal());
    }
    return all(queue(), std::move(sends));
}

void LocalParticipant::muteSignalsMayBeLost() {
    for (const auto& [sid, publication] : tracks()) publication->muteSignalsMayBeLost();
}

Promise<PublicationPtr> LocalParticipant::publishVideoTrack(const std::shared_ptr<LocalVideoTrack>& track,
                                                           const std::optional<VideoPublishOptions>& publishOptions) {
    std::optional<PublishOptions> options;
    if (publishOptions) options = PublishOptions(*publishOptions);
    return publish(std::static_pointer_cast<LocalTrack>(track), options);
}

Promise<PublicationPtr> LocalParticipant::publishAudioTrack(const std::shared_ptr<LocalAudioTrack>& track,
                                                           const std::optional<AudioPublishOptions>& publishOptions) {
    std::optional<PublishOptions> options;
    if (publishOptions) options = PublishOptions(*publishOptions);
    return publish(std::static_pointer_cast<LocalTrack>(track), options);
}

Promise<PublicationPtr> LocalParticipant::publish(const std::shared_ptr<LocalTrack>& localTrack,
                                                  const std::optional<PublishOptions>& publishOptions) {
    return publishTrack(localTrack, publishOptions, true);
}

std::shared_ptr<LocalParticipant> LocalParticipant::successor() const {
    if (!carriedOver_.load()) return nullptr;
    auto room = this->room();
    auto current = room ? room->localParticipant() : nullptr;
    if (!current || current.get() == this || current->isPublishingEnded()) return nullptr;
    return current;
}

Promise<PublicationPtr> LocalParticipant::publishTrack(const std::shared_ptr<LocalTrack>& localTrack,
                                                       const std::optional<PublishOptions>& publishOptions, bool byUser) {
    auto track = std::dynamic_pointer_cast<Track>(localTrack);
    log("[publish] " + (track ? track->description() : std::string("nil")) + " options: " + optionsText(publishOptions) +
            "...",
        LogLevel::info);
    // A full reconnect replaces this participant: the user's publish is made on the next one (or
    // planned with the tracks the room publishes again there).
    if (carriedOver_.load()) {
        auto room = this->room();
        if (!byUser || !room || !localTrack) {
            return Promise<PublicationPtr>::rejected(EngineError::state(kLeftWhilePublishing));
        }
        log("[publish] this participant is being replaced by a full reconnect: publishing on the next one",
            LogLevel::info);
        return RoomInternals::carryOverPublish(*room, localTrack, publishOptions, true);
    }
    // A room already left has closed its publisher: such a publish fails here, before anything starts.
    auto room = this->room();
    auto engine = room ? RoomInternals::engine(*room) : nullptr;
    if (!engine || !engine->publisher()) return Promise<PublicationPtr>::rejected(EngineError::state("publisher is null"));
    bool published = track && state().read([&](const State& s) {
        for (const auto& [sid, publication] : s.tracks) {
            if (publication->track() == track) return true;
        }
        return false;
    });
    if (published) return Promise<PublicationPtr>::rejected(TrackError::publish("This track has already been published."));
    if (!std::dynamic_pointer_cast<LocalVideoTrack>(track) && !std::dynamic_pointer_cast<LocalAudioTrack>(track)) {
        return Promise<PublicationPtr>::rejected(TrackError::publish("Unknown LocalTrack type"));
    }
    // Asked now: a publish again of the track that an earlier unpublish marked to be taken off keeps it.
    if (byUser && room) RoomInternals::keepRepublication(*room, localTrack);
    if (beforePublishRegisters_) beforePublishRegisters_();
    // The end of publishing is checked under the same lock as the registration below, and the
    // clean-up lists the publishes on their way under it after the end is set: a publish is
    // either listed (and waited for) or refused here before its track starts.
    std::lock_guard lock(mutex_);
    if (isPublishingEnded()) return Promise<PublicationPtr>::rejected(EngineError::state(kLeftWhilePublishing));
    // A publish of this track still on its way: join it. Starting a second one would file the
    // track twice on the server, and the failure of either would stop the track the other published.
    // Should the one joined fail (it may be failing already, stopping its track), this publish is
    // made anew once it has ended: the caller asked for the track published after that one began.
    std::erase_if(pendingPublishes_, [](const auto& entry) { return entry.track.expired() || !entry.result.isPending(); });
    for (const auto& pending : pendingPublishes_) {
        if (pending.track.lock() == track) {
            log("[publish] joining the publish of " + track->description() + " already on its way", LogLevel::info);
            std::weak_ptr<LocalParticipant> weak = std::static_pointer_cast<LocalParticipant>(shared_from_this());
            return pending.result.recover(queue(), [weak, localTrack, publishOptions](std::exception_ptr error) {
                auto self = weak.lock();
                if (!self || self->isPublishingEnded()) return Promise<PublicationPtr>::rejected(error);
                self->log("[publish] the publish joined failed (" + errorDescription(error) + "): publishing anew",
                          LogLevel::info);
                return self->publish(localTrack, publishOptions);
            });
        }
    }
    auto result = startPublish(engine, track, publishOptions);
    if (result.isPending()) pendingPublishes_.push_back(PendingPublish{track, publishOptions, result});
    return result;
}

std::vector<std::pair<std::shared_ptr<LocalTrack>, std::optional<PublishOptions>>> LocalParticipant::publishesUnderWay() const {
    std::vector<std::pair<std::shared_ptr<LocalTrack>, std::optional<PublishOptions>>> result;
    std::lock_guard lock(mutex_);
    for (const auto& pending : pendingPublishes_) {
        if (!pending.result.isPending()) continue;
        if (auto local = std::dynamic_pointer_cast<LocalTrack>(pending.track.lock())) {
            result.emplace_back(local, pending.options);
        }
    }
    return result;
}


Promise<PublicationPtr> LocalParticipant::startPublish(const std::shared_ptr<Engine>& engine,
                                                       const std::shared_ptr<Track>& track,
                                                       const std::optional<PublishOptions>& publishOptions) {
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(track);
    auto q = queue();

    auto sized = track->start().then(q, [self, videoTrack](bool) -> Promise<std::optional<Dimensions>> {
        if (!videoTrack) return Promise<std::optional<Dimensions>>::fulfilled(std::nullopt);
        self->log("[publish] waiting for dimensions to resolve...");
        auto capturer = videoTrack->capturer();
        if (!capturer) return Promise<std::optional<Dimensions>>::rejected(TrackError::state("capturer is nil"));
        return capturer
            ->waitForDimensions(self->queue(), 5.0, [] { return TrackError::timedOut("unable to resolve dimensions"); })
            .then(self->queue(), [](const Dimensions& d) { return std::optional<Dimensions>(d); });
    });

    auto added = sized.then(q, [self, engine, track, videoTrack, publishOptions](const std::optional<Dimensions>& dimensions) {
        if (self->isPublishingEnded()) {
            return Promise<AddTrackResult>::rejected(EngineError::state(kLeftWhilePublishing));
        }
        auto populate = [self, track, videoTrack, publishOptions, dimensions](AddTrackRequest& request) -> PopulateResult {
            PopulateResult init;
            init.direction = platform::webrtc::RTCRtpTransceiverDirection::sendOnly;
            auto room = self->roomInterface();
            auto roomOptions = room ? room->roomOptions() : RoomOptions();
            // A track published while muted (published again after a full reconnect) says so.
            if (TrackInternals::mutedWanted(*track)) request.set_muted(true);
            if (videoTrack) {
                auto size = dimensions.value_or(Dimensions::zero);
                self->log("[publish] computing encode settings with dimensions: " + size.description() + "...");
                VideoPublishOptions options = roomOptions.defaultVideoPublishOptions();
                if (publishOptions && std::holds_alternative<VideoPublishOptions>(*publishOptions)) {
                    options = std::get<VideoPublishOptions>(*publishOptions);
                }
                auto encodings = Utils::computeEncodings(size, options, track->source() == Track::Source::screenShareVideo);
                self->log("[publish] using encodings: " + encodingsText(encodings));
                init.sendEncodings = encodings;
                auto layers = size.videoLayers(encodings);
                std::string layersText;
                for (const auto& layer : layers) layersText += (layersText.empty() ? "" : ", ") + pelorix::description(layer);
                self->log("[publish] using layers: " + layersText);
                request.set_width(static_cast<uint32_t>(std::max(0, size.width)));
                request.set_height(static_cast<uint32_t>(std::max(0, size.height)));
                for (const auto& layer : layers) *request.add_layers() = layer;
                self->log("[publish] requesting add track to server with " + pelorix::description(request) + "...");
            } else {
                AudioPublishOptions options = roomOptions.defaultAudioPublishOptions();
                if (publishOptions && std::holds_alternative<AudioPublishOptions>(*publishOptions)) {
                    options = std::get<AudioPublishOptions>(*publishOptions);
                }
                request.set_disable_dtx(!options.dtx());
                auto encoding = options.encoding().value_or(AudioEncoding::presetSpeech);
                self->log("[publish] maxBitrate: " + std::to_string(encoding.maxBitrate));
                platform::webrtc::RTCRtpEncodingParameters parameters;
                parameters.isActive = true;
                parameters.maxBitrateBps = static_cast<int>(
                    std::clamp<int64_t>(encoding.maxBitrate, 0, std::numeric_limits<int>::max()));
                init.sendEncodings = {parameters};
            }
            return init;
        };
        auto type = videoTrack ? TrackType::VIDEO : TrackType::AUDIO;
        auto source = static_cast<TrackSource>(static_cast<int>(track->source()));
        return engine->signalClient()->sendAddTrack<PopulateResult>(
            track->mediaTrack() ? track->mediaTrack()->trackId() : std::string(), track->name(), type, source,
            populate);
    });

    // Once the server has filed the track, a failure must take it off the server again.
    auto serverInfo = std::make_shared<std::optional<TrackInfo>>();
    auto withTransceiver = added.then(q, [self, engine, track, serverInfo](const AddTrackResult& result) {
        *serverInfo = result.trackInfo;
        self->log("[publish] server responded trackInfo: " + pelorix::description(result.trackInfo));
        if (self->isPublishingEnded()) {
            return Promise<std::shared_ptr<platform::webrtc::RTCRtpTransceiver>>::rejected(
                EngineError::state(kLeftWhilePublishing));
        }
        auto publisher = engine->publisher();
        if (!publisher) {
            return Promise<std::shared_ptr<platform::webrtc::RTCRtpTransceiver>>::rejected(
                EngineError::state("publisher is null"));
        }
        return publisher->addTransceiver(track->mediaTrack(), result.result);
    });

    auto onPublished = withTransceiver.then(q, [self, track, serverInfo](
                                                   const std::shared_ptr<platform::webrtc::RTCRtpTransceiver>& transceiver) {
        self->log("[publish] added transceiver: " + pelorix::description(**serverInfo) + "...");
        return track->onPublish().then(self->queue(), [transceiver](bool) { return transceiver; });
    });

    auto done = onPublished.then(q, [self, engine, track, publishOptions, serverInfo](
                                        const std::shared_ptr<platform::webrtc::RTCRtpTransceiver>& transceiver) {
        TrackInternals::setPublishOptions(*track, publishOptions);
        TrackInternals::setTransceiver(*track, transceiver);
        if (track->source() == Track::Source::screenShareVideo) {
            self->log("[publish] set degradationPreference to .maintainResolution");
            if (auto sender = transceiver->sender()) {
                auto parameters = sender->parameters();
                parameters.degradationPreference = platform::webrtc::RTCDegradationPreference::maintainResolution;
                if (auto error = sender->setParameters(parameters)) {
                    self->log("[publish] failed to set degradationPreference, error: " + errorDescription(error),
                              LogLevel::warning);
                }
            }
        }
        auto publication = LocalTrackPublication::make(**serverInfo, track, self);
        {
            // Filed only while the room stays: once its clean-up has begun, what it unpublishes is
            // already listed, and a publication filed now would keep the track going after the call.
            std::lock_guard gate(self->publicationGate_);
            if (self->isPublishingEnded()) throw EngineError::state(kLeftWhilePublishing);
            self->addTrack(publication);
        }
        engine->publisherShouldNegotiate();
        auto text = publication->description();
        self->delegates().notify(
            [self, publication](ParticipantDelegate& d) { d.localParticipantDidPublish(*self, publication); },
            [text] { return "localParticipant.didPublish " + text; });
        self->notifyRoom(
            [self, publication](RoomDelegateBridged& d, Room& room) {
                d.roomLocalParticipantDidPublishPublication(room, self, publication);
            },
            [text] { return "localParticipant.didPublish " + text; });
        self->log("[publish] success " + text, LogLevel::info);
        return publication;
    });

    return done.recover(q, [self, engine, track, serverInfo, withTransceiver, publishOptions](
                               std::exception_ptr failure) -> Promise<PublicationPtr> {
        // The signalling went down before the server answered, and the room is still reconnecting:
        // the publish the user asked for waits for it. Once connected again it is made anew; a full
        // reconnect carries it over; a leave ends it.
        auto room = self->roomInterface();
        const bool waits = !self->isPublishingEnded() && !serverInfo->has_value() && room &&
                           lostWithTheSignalling(failure, room->connectionState().isConnected());
        // Cut off by a reconnect, it goes on: no error of the user's publish.
        self->log("[publish] failed " + track->description() + ", error: " + errorDescription(failure),
                  waits || self->carriedOver_.load() ? LogLevel::info : LogLevel::error);
        // A full reconnect cut it off: the room publishes the track again on its next participant.
        if (self->carriedOver_.load()) return self->followCarriedOver(track);
        if (waits) {
            self->log("[publish] the signalling is down: " + track->description() +
                          " waits for the room to connect again",
                      LogLevel::info);
            std::weak_ptr<LocalParticipant> weak = self;
            Promise<void> reconnected;
            // Connected with its signalling: the room reads connected for a moment after the socket
            // has ended, until its reconnect begins.
            std::weak_ptr<Engine> weakEngine = engine;
            pollUntil(self->queue(), [weak, weakEngine] {
                auto participant = weak.lock();
                auto room = participant ? participant->roomInterface() : nullptr;
                auto engine = weakEngine.lock();
                return !room || !engine || participant->isPublishingEnded() ||
                       (room->connectionState().isConnected() && engine->signalClient()->connectionState().isConnected());
            }, reconnected);
            return reconnected.then(self->queue(), [self, engine, track, publishOptions]() -> Promise<PublicationPtr> {
                if (self->carriedOver_.load()) return self->followCarriedOver(track);
                if (self->isPublishingEnded() || !self->roomInterface()) {
                    return track->stop()
                        .recover(self->queue(), [](std::exception_ptr) { return false; })
                        .then(self->queue(), [](bool) -> PublicationPtr {
                            throw EngineError::state(kLeftWhilePublishing);
                        });
                }
                self->log("[publish] the room is connected again: publishing " + track->description() + " anew",
                          LogLevel::info);
                return self->startPublish(engine, track, publishOptions);
            });
        }
        // Whatever step the leave broke (the add-track wait reset, the publisher closed), the
        // caller learns that the room was left.
        const bool left = self->isPublishingEnded();
        auto error = left ? std::make_exception_ptr(EngineError::state(kLeftWhilePublishing)) : failure;
        // The server filed the track: take the transceiver off the publisher (when it was added) and
        // negotiate, so the server sees the track go and drops it instead of keeping a ghost. After
        // the leave the session that filed it is over, and its publisher is closed or replaced.
        if (serverInfo->has_value() && !left) {
            auto transceiver = withTransceiver.value();
            auto publisher = engine->publisher();
            if (transceiver && *transceiver && publisher && (*transceiver)->sender()) {
                publisher->removeTrack((*transceiver)->sender()).then(self->queue(), [engine] {
                    return engine->publisherShouldNegotiate();
                }).catchError(self->queue(), [self](std::exception_ptr e) {
                    self->log("[publish] failed to withdraw the track, error: " + errorDescription(e), LogLevel::error);
                });
            }
        }
        return track->stop()
            .recover(self->queue(), [self](std::exception_ptr stopError) {
                self->log("[publish] failed to stop track, error: " + errorDescription(stopError), LogLevel::error);
                return false;
            })
            .then(self->queue(), [error](bool) -> PublicationPtr { std::rethrow_exception(error); });
    });
}

void LocalParticipant::carryPublishInto(const std::shared_ptr<LocalTrack>& track, Promise<PublicationPtr> republished) {
    std::lock_guard lock(mutex_);
    carriedPublishes_[track] = std::move(republished);
}

Promise<PublicationPtr> LocalParticipant::followCarriedOver(const std::shared_ptr<Track>& track) {
    auto room = this->room();
    auto local = std::dynamic_pointer_cast<LocalTrack>(track);
    std::optional<Promise<PublicationPtr>> noted;
    {
        std::lock_guard lock(mutex_);
        if (auto it = carriedPublishes_.find(local); local && it != carriedPublishes_.end()) noted = it->second;
    }
    auto carried = noted                ? *noted
                   : room && local      ? RoomInternals::carryOverPublish(*room, local, std::nullopt, false)
                                        : Promise<PublicationPtr>::rejected(EngineError::state(kLeftWhilePublishing));
    std::weak_ptr<Room> weakRoom = room;
    return carried.recover(queue(), [weakRoom, track](std::exception_ptr error) -> Promise<PublicationPtr> {
        // Not published again: the track stops, unless the room publishes it all the same.
        auto room = weakRoom.lock();
        auto current = room ? room->localParticipant() : nullptr;
        bool published = false;
        if (current) {
            for (const auto& [sid, publication] : current->tracks()) published = published || publication->track() == track;
        }
        if (published) return Promise<PublicationPtr>::rejected(error);
        return track->stop()
            .recover(platform::dispatch::DispatchQueue::main(), [](std::exception_ptr) { return false; })
            .then(platform::dispatch::DispatchQueue::main(), [error](bool) -> PublicationPtr { std::rethrow_exception(error); });
    });
}

std::optional<bool> LocalParticipant::lastSwitch(Track::Source source) {
    std::lock_guard lock(switchMutex_);
    auto it = lastSwitches_.find(source);
    if (it == lastSwitches_.end()) return std::nullopt;
    return it->second;
}

Promise<PublicationPtr> LocalParticipant::set(Track::Source source, bool enabled) {
    auto q = queue();
    // A full reconnect has replaced this participant: the switch is the next one's.
    if (auto next = successor()) return next->set(source, enabled);
    // Held over the whole switch (while a switch-on makes its track and begins its publish, so a
    // second one finds the first): the switches reach the track in the order they were made.
    std::lock_guard lock(switchMutex_);
    lastSwitches_[source] = enabled;
    if (auto existing = std::dynamic_pointer_cast<LocalTrackPublication>(getTrackPublication(source))) {
        auto change = enabled ? existing->unmute() : existing->mute();
        return change.then(q, [existing] { return existing; });
    }
    if (auto it = pendingSourceSwitches_.find(source); it != pendingSourceSwitches_.end()) {
        // The switch-on on its way ends as the last switch asks. Cut off by a full reconnect, its
        // track is to be published again: it is muted or unmuted at once, so that it comes back so.
        if (it->second.isPending()) {
            if (auto room = roomInterface()) room->switchRepublication(source, enabled);
            return it->second;
        }
        pendingSourceSwitches_.erase(it);
    }
    if (auto room = roomInterface(); room && room->switchRepublication(source, enabled)) {
        return Promise<PublicationPtr>::fulfilled(nullptr);
    }
    if (!enabled) return Promise<PublicationPtr>::fulfilled(nullptr);
    if (source != Track::Source::camera && source != Track::Source::microphone &&
        source != Track::Source::screenShareVideo) {
        return Promise<PublicationPtr>::fulfilled(nullptr);
    }
    auto room = roomInterface();
    RoomOptions options = room ? room->roomOptions() : RoomOptions();
    std::shared_ptr<LocalTrack> track;
    try {
        if (source == Track::Source::camera) {
            track = LocalVideoTrack::createCameraTrack(std::nullopt, options.defaultCameraCaptureOptions());
        } else if (source == Track::Source::microphone) {
            track = LocalAudioTrack::createTrack("microphone", options.defaultAudioCaptureOptions());
        } else if (options.defaultScreenShareCaptureOptions().useBroadcastExtension()) {
            auto extension =
                platform::foundation::Bundle::main().stringForInfoDictionaryKey("RTCScreenSharingExtension");
            platform::dispatch::DispatchQueue::main()->async([extension] { showBroadcastPicker(extension, false); });
            track = createBroadcastScreenCapturerTrack("screen_share", Track::Source::screenShareVideo,
                                                       options.defaultScreenShareCaptureOptions());
        } else {
            track = LocalVideoTrack::createInAppScreenShareTrack("screen_share", options.defaultScreenShareCaptureOptions());
        }
    } catch (...) {
        return Promise<PublicationPtr>::rejected(std::current_exception());
    }
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    // Once published, the publication follows the last switch of its source (a switch-off made
    // meanwhile mutes it), asked under the switches' lock so that it comes in order with them.
    auto result = publish(track).then(q, [self, source](const PublicationPtr& publication) {
        if (!publication) return Promise<PublicationPtr>::fulfilled(publication);
        // Carried over by a full reconnect, the switches made since are the next participant's.
        auto next = self->successor();
        auto last = next ? next->lastSwitch(source) : std::optional<bool>();
        std::lock_guard lock(self->switchMutex_);
        if (!last.has_value()) {
            auto it = self->lastSwitches_.find(source);
            if (it != self->lastSwitches_.end()) last = it->second;
        }
        if (last.value_or(true)) return Promise<PublicationPtr>::fulfilled(publication);
        return publication->mute().then(self->queue(), [publication] { return publication; });
    });
    if (result.isPending()) pendingSourceSwitches_[source] = result;
    return result;
}

std::vector<TrackPublishedResponse> LocalParticipant::publishedTracksInfo() const {
    std::vector<TrackPublishedResponse> result;
    for (const auto& [sid, publication] : tracks()) {
        auto track = publication->track();
        if (!track) continue;
        TrackPublishedResponse entry;
        if (track->mediaTrack()) entry.set_cid(track->mediaTrack()->trackId());
        if (auto info = PublicationInternals::latestInfo(*publication)) *entry.mutable_track() = *info;
        result.push_back(std::move(entry));
    }
    return result;
}

Promise<void> LocalParticipant::unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify) {
    return removePublication(publication, notify, true);
}

Promise<void> LocalParticipant::removePublication(const std::shared_ptr<LocalTrackPublication>& publication,
                                                  bool notify, bool byUser) {
    if (!publication) return Promise<void>::rejected(TrackError::state("publication is nil"));
    const bool held = state().mutate([&](State& s) {
        auto it = s.tracks.find(publication->sid());
        if (it == s.tracks.end() || it->second != publication) return false;
        s.tracks.erase(it);
        return true;
    });
    if (byUser) {
        auto local = std::dynamic_pointer_cast<LocalTrack>(publication->track());
        auto room = roomInterface();
        if (local && room) room->dropRepublication(local);
    }
    if (!held) {
        // Already unpublished (by the room's clean-up, or an earlier unpublish), or never this
        // participant's (the publication a full reconnect made on the next one). The user means
        // the track: published anew since (on this participant or the next one), that
        // publication is the one to remove.
        auto room = byUser ? this->room() : nullptr;
        auto current = room ? room->localParticipant() : nullptr;
        auto track = publication->track();
        std::shared_ptr<LocalTrackPublication> now;
        if (current && track) {
            for (const auto& [sid, other] : current->tracks()) {
                if ((other != publication || current.get() != this) && other->track() == track) {
                    now = std::dynamic_pointer_cast<LocalTrackPublication>(other);
                }
            }
        }
        if (now) {
            log("[unpublish] " + publication->description() + " is no longer held: unpublishing its track's " +
                    now->description(),
                LogLevel::info);
            return current->removePublication(now, notify, true);
        }
        return Promise<void>::fulfilled();
    }
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto notice = [self, publication, notify] {
        if (!notify) return;
        auto text = publication->description();
        self->delegates().notify(
            [self, publication](ParticipantDelegate& d) { d.localParticipantDidUnpublish(*self, publication); },
            [text] { return "localParticipant.didUnpublish " + text; });
        self->notifyRoom(
            [self, publication](RoomDelegateBridged& d, Room& room) {
                d.roomLocalParticipantDidUnpublishPublication(room, self, publication);
            },
            [text] { return "room.didUnpublish " + text; });
    };
    auto track = publication->track();
    if (!track || !dynamic_cast<LocalTrack*>(track.get())) return Promise<void>::fulfilled().then(queue(), notice);
    auto room = this->room();
    auto roomInterface = this->roomInterface();
    bool stop = !roomInterface || roomInterface->roomOptions().stopLocalTrackOnUnpublish();
    auto stopped = stop ? track->stop() : Promise<bool>::fulfilled(false);
    auto engine = room ? RoomInternals::engine(*room) : nullptr;
    auto removed = stopped.then(engine ? engine->queue() : queue(), [self, engine, track](bool) -> Promise<void> {
        auto publisher = engine ? engine->publisher() : nullptr;
        auto sender = track->sender();
        if (!publisher || !sender) return Promise<void>::fulfilled();
        return publisher->removeTrack(sender)
            .then(self->queue(), [engine] { return engine->publisherShouldNegotiate(); })
            .recover(self->queue(), [self, engine, publisher](std::exception_ptr error) -> Promise<void> {
                // The publisher was closed under the removal (the room cleans up): its senders went
                // with it, and there is nothing left to negotiate. The track is off the call.
                if (publisher->isClosed() || engine->publisher() != publisher) {
                    self->log("[unpublish] the publisher closed during the removal: " + errorDescription(error),
                              LogLevel::debug);
                    return Promise<void>::fulfilled();
                }
                return Promise<void>::rejected(error);
            });
    });
    return removed.then(queue(), [track] { return track->onUnpublish(); })
        .then(queue(), [notice](bool) { notice(); })
        .recover(queue(), [self, publication](std::exception_ptr error) -> Promise<void> {
            // A removal that failed half-way keeps the publication (and the track its sender), so
            // a later unpublish of it, or the clean-up's unpublishAll, can finish the job.
            self->log("[unpublish] failed " + publication->description() + ", error: " + errorDescription(error),
                      LogLevel::error);
            self->state().mutate([&](State& s) { s.tracks.try_emplace(publication->sid(), publication); });
            return Promise<void>::rejected(error);
        });
}

void LocalParticipant::endPublishing(bool carriedOver) {
    std::lock_guard gate(publicationGate_);
    if (carriedOver && !publishingEnded_.load()) carriedOver_ = true;
    if (publishingEnded_.exchange(true)) return;
    log("[publish] the room is leaving: no more publications", LogLevel::debug);
}

Promise<void> LocalParticipant::cleanUp(bool notify) {
    endPublishing();
    std::vector<Promise<void>> inFlight;
    // A participant a full reconnect replaces does not wait: its publishes on their way follow the
    // publish again that the reconnect makes once this clean-up is over.
    if (!carriedOver_.load()) {
        std::lock_guard lock(mutex_);
        for (const auto& pending : pendingPublishes_) {
            if (!pending.result.isPending()) continue;
            // Settled either way: a failed publish has stopped its track before it settles.
            inFlight.push_back(
                pending.result.then(queue(), [](const PublicationPtr&) {}).recover(queue(), [](std::exception_ptr) {}));
        }
    }
    auto cleaned = Participant::cleanUp(notify);
    if (inFlight.empty()) return cleaned;
    return all(queue(), std::move(inFlight)).then(queue(), [cleaned] { return cleaned; });
}

Promise<void> LocalParticipant::unpublishAll(bool notify) {
    std::vector<Promise<void>> removals;
    for (const auto& [sid, publication] : tracks()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) {
            removals.push_back(removePublication(local, notify, false));
        }
    }
    return all(queue(), std::move(removals));
}

Promise<void> LocalParticipant::publishData(const std::string& data, Reliability reliability,
                                           const std::vector<std::string>& destination) {
    UserPacket packet;
    packet.set_participant_sid(sid());
    packet.set_payload(data);
    for (const auto& sid : destination) packet.add_destination_sids(sid);
    auto room = roomInterface();
    if (!room) return Promise<void>::rejected(InternalError::state("room is nil"));
    return room->sendData(packet, reliability);
}

Promise<void> LocalParticipant::onSubscribedQualitiesUpdate(const std::string& trackSid,
                                                            const std::vector<SubscribedQuality>& subscribedQualities) {
    auto room = roomInterface();
    if (!room || !room->roomOptions().dynacast()) return Promise<void>::fulfilled();
    auto publication = getTrackPublication(trackSid);
    if (!publication) return Promise<void>::fulfilled();
    return publication->setSubscribedQualities(subscribedQualities);
}

bool LocalParticipant::set(const ParticipantPermissions& permissions) {
    bool changed = Participant::set(permissions);
    if (!changed) return false;
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto text = permissionsText(permissions);
    delegates().notify([self, permissions](ParticipantDelegate& d) { d.participantDidUpdatePermissions(*self, permissions); },
                       [text] { return "participant.didUpdate permissions: " + text; });
    notifyRoom(
        [self, permissions](RoomDelegateBridged& d, Room& room) {
            d.roomParticipantDidUpdatePermissions(room, self, permissions);
        },
        [text] { return "room.didUpdate permissions: " + text; });
    return true;
}

}  // namespace pelorix::sdk
