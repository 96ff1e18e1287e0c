/*
 * Holds a participant's data in one state container and turns changes to it into events. Writers
 * such as updateFromInfo(), set() and addTrack() mutate the container; the observer then compares
 * the old state with the new and queues notices for the participant's observers and, for metadata
 * and connection quality, for the room's. The last server info lies outside the container, under
 * its own mutex. The observer has to be installed once a shared_ptr owns the object and before the
 * first write whose events matter.
 */
#include "Pelorix/Participant/Participant.h"

#include <utility>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Publications/TrackPublication.h"
#include "Pelorix/Track/TrackInternals.h"

namespace pelorix::sdk {

namespace {
std::string boolText(bool value) { return value ? "true" : "false"; }
}  // namespace

// The room is read twice here and kept only weakly, so the strong pointer ends with the call. A
// null room leaves both members empty, and notifyRoom() then does nothing. The state observer
// cannot be installed here: shared_from_this() throws until a shared_ptr owns the object.
Participant::Participant(std::string sid, std::string identity, std::string name, std::shared_ptr<Room> room)
    : sid_(std::move(sid)),
      room_(room),
      roomInterface_(room ? RoomInternals::participantRoom(room) : nullptr),
      state_(State{std::move(identity), std::move(name)}) {}

Participant::~Participant() = default;

const QueuePtr& Participant::queue() const {
    // Callers racing for the first use wait here until one of them has made the queue. Nothing
    // writes queue_ afterwards, so the returned reference can be read without a lock.
    std::call_once(queueOnce_, [this] { queue_ = platform::dispatch::DispatchQueue::serial("PelorixSDK.participant"); });
    return queue_;
}

void Participant::installStateObserver() { state_.observeWith<&Participant::onStateMutate>(shared_from_this()); }

// Runs inside the write of the participant's state: queues the events, reads nothing of the room's state.
void Participant::onStateMutate(const State& newState, const State& oldState) {
    // The metadata notices hold the participant strongly and carry the value of this very write.
    // The speaking and quality notices hold it weakly and read the value when they run: if
    // speaking goes false, true, false before the first notice runs, both report false, though the
    // first one's label says true.
    auto self = shared_from_this();
    std::weak_ptr<Participant> weak = self;
    if (newState.isSpeaking != oldState.isSpeaking) {
        bool speaking = newState.isSpeaking;
        delegates_.notify(
            [weak](ParticipantDelegate& d) {
                if (auto p = weak.lock()) d.participantDidUpdateSpeaking(*p, p->isSpeaking());
            },
            [speaking] { return "participant.didUpdate isSpeaking: " + boolText(speaking); });
    }
    // Only metadata that is present now counts. Absent to empty raises nothing, so a first info
    // with empty metadata is silent; absent to "a", "a" to "b" and "a" to empty each raise the
    // events; "a" to absent, as in the reset of cleanUp(), raises none.
    bool metadataChanged = newState.metadata && ((!oldState.metadata && !newState.metadata->empty()) ||
                                                 (oldState.metadata && *oldState.metadata != *newState.metadata));
    if (metadataChanged) {
        auto metadata = newState.metadata;
        delegates_.notify([self, metadata](ParticipantDelegate& d) { d.participantDidUpdateMetadata(*self, metadata); },
                          [metadata] { return "participant.didUpdate metadata: " + *metadata; });
        notifyRoom(
            [self, metadata](RoomDelegateBridged& d, Room& room) {
                d.roomParticipantDidUpdateMetadata(room, self, metadata);
            },
            [metadata] { return "room.didUpdate metadata: " + *metadata; });
    }
    if (newState.connectionQuality != oldState.connectionQuality) {
        int quality = static_cast<int>(newState.connectionQuality);
        delegates_.notify(
            [weak](ParticipantDelegate& d) {
                if (auto p = weak.lock()) d.participantDidUpdateConnectionQuality(*p, p->connectionQuality());
            },
            [quality] { return "participant.didUpdate connectionQuality: " + std::to_string(quality); });
        notifyRoom(
            [weak](RoomDelegateBridged& d, Room& room) {
                if (auto p = weak.lock()) d.roomParticipantDidUpdateConnectionQuality(room, p, p->connectionQuality());
            },
            [quality] { return "room.didUpdate connectionQuality: " + std::to_string(quality); });
    }
}

void Participant::notifyRoom(std::function<void(RoomDelegateBridged&, Room&)> fn,
                             std::function<std::string()> label) const {
    // The notice holds the room strongly, so the Room& given to fn stays valid while it runs, even
    // if the host releases the room meanwhile.
    auto room = room_.lock();
    if (!room) return;
    RoomInternals::delegates(*room).notify([room, fn = std::move(fn)](RoomDelegateBridged& d) { fn(d, *room); },
                                           std::move(label));
}

// --- Properties ---------------------------------------------------------------------------------

std::string Participant::identity() const { return state_.get(&State::identity); }
std::string Participant::name() const { return state_.get(&State::name); }
float Participant::audioLevel() const { return state_.get(&State::audioLevel); }
bool Participant::isSpeaking() const { return state_.get(&State::isSpeaking); }
std::optional<std::string> Participant::metadata() const { return state_.get(&State::metadata); }
ConnectionQuality Participant::connectionQuality() const { return state_.get(&State::connectionQuality); }
ParticipantPermissions Participant::permissions() const { return state_.get(&State::permissions); }
std::optional<Participant::Timestamp> Participant::joinedAt() const { return state_.get(&State::joinedAt); }
std::map<std::string, std::shared_ptr<TrackPublication>> Participant::tracks() const {
    return state_.get(&State::tracks);
}

std::vector<std::shared_ptr<TrackPublication>> Participant::audioTracks() const {
    std::vector<std::shared_ptr<TrackPublication>> result;
    for (const auto& [sid, publication] : tracks()) {
        if (publication->kind() == Track::Kind::audio) result.push_back(publication);
    }
    return result;
}

std::vector<std::shared_ptr<TrackPublication>> Participant::videoTracks() const {
    std::vector<std::shared_ptr<TrackPublication>> result;
    for (const auto& [sid, publication] : tracks()) {
        if (publication->kind() == Track::Kind::video) result.push_back(publication);
    }
    return result;
}

// Without the tracks: updateFromInfo() leaves each track's info to its publication.
std::optional<ParticipantInfo> Participant::info() const {
    std::lock_guard lock(infoMutex_);
    return info_;
}

std::string Participant::description() const { return bareTypeName(typeid(*this)) + "(sid: " + sid_ + ")"; }

bool Participant::isCameraEnabled() const {
    auto publication = getTrackPublication(Track::Source::camera);
    return publication && !publication->muted();
}
bool Participant::isMicrophoneEnabled() const {
    auto publication = getTrackPublication(Track::Source::microphone);
    return publication && !publication->muted();
}
bool Participant::isScreenShareEnabled() const {
    auto publication = getTrackPublication(Track::Source::screenShareVideo);
    return publication && !publication->muted();
}

// --- Operations ---------------------------------------------------------------------------------

Promise<void> Participant::cleanUp(bool notify) {
    std::weak_ptr<Participant> weak = weak_from_this();
    return unpublishAll(notify).then(queue(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->state_.mutate([](State& s) {
            // Everything but identity and name returns to its default in a single write. The
            // observer still compares old with new, so a participant that was speaking, or had a
            // known connection quality, raises those events here.
            State fresh;
            fresh.identity = std::move(s.identity);
            fresh.name = std::move(s.name);
            s = std::move(fresh);
        });
    });
}

void Participant::addTrack(const std::shared_ptr<TrackPublication>& publication) {
    state_.mutate([&](State& s) { s.tracks[publication->sid()] = publication; });
    if (auto track = publication->track()) TrackInternals::setSid(*track, publication->sid());
}

void Participant::updateFromInfo(const ParticipantInfo& info) {
    // One write for the four fields means one run of the observer. The metadata is set even when
    // the info's is empty, and a joined_at of 0 is stored as the clock's epoch, not as absent.
    state_.mutate([&](State& s) {
        s.identity = info.identity();
        s.name = info.name();
        s.metadata = info.metadata();
        s.joinedAt = Timestamp(std::chrono::seconds(info.joined_at()));
    });
    {
        // Kept without its tracks: each publication keeps its own track's info, so a large room
        // holds every track's description once.
        ParticipantInfo kept = info;
        // Clearing the repeated field would keep the emptied messages allocated for reuse;
        // swapping hands them to a temporary, which frees them at the end of the statement.
        google::protobuf::RepeatedPtrField<TrackInfo>().Swap(kept.mutable_tracks());
        std::lock_guard lock(infoMutex_);
        info_ = std::move(kept);
    }
    // An info without permissions is not skipped: the defaults are stored and replace whatever was
    // set before. The call to set() is virtual, so a subclass's override sees the update too.
    ParticipantPermissions permissions;
    if (info.has_permission()) {
        const auto& p = info.permission();
        permissions = ParticipantPermissions(p.can_subscribe(), p.can_publish(), p.can_publish_data(), p.hidden(),
                                             p.recorder());
    }
    set(permissions);
}

bool Participant::set(const ParticipantPermissions& permissions) {
    // Equal permissions (the usual case of an update) are settled under the shared lock: a write
    // would copy the whole state, publications included, for the observer only to find no change.
    if (state_.read([&](const State& s) { return s.permissions == permissions; })) return false;
    // Compared again because another thread may have stored the same permissions between the read
    // and this write; only the call that changes them answers true.
    return state_.mutate([&](State& s) {
        if (s.permissions == permissions) return false;
        s.permissions = permissions;
        return true;
    });
}

std::shared_ptr<TrackPublication> Participant::getTrackPublication(Track::Source source) const {
    // Without this, the first loop would return any publication whose source is unknown.
    if (source == Track::Source::unknown) return nullptr;
    // Both loops walk the same copy. A publication that states the wanted source wins wherever it
    // stands in sid order; only then are those of unknown source judged by kind and name. A video
    // named Track::screenShareVideoName serves as screenShareVideo, a video of any other name as
    // camera.
    auto all = tracks();
    for (const auto& [sid, publication] : all) {
        if (publication->source() == source) return publication;
    }
    for (const auto& [sid, publication] : all) {
        if (publication->source() != Track::Source::unknown) continue;
        bool isScreenShare = publication->name() == Track::screenShareVideoName;
        bool matches = false;
        switch (source) {
            case Track::Source::camera: matches = publication->kind() == Track::Kind::video && !isScreenShare; break;
            case Track::Source::microphone: matches = publication->kind() == Track::Kind::audio; break;
            case Track::Source::screenShareVideo: matches = publication->kind() == Track::Kind::video && isScreenShare; break;
            case Track::Source::screenShareAudio: matches = publication->kind() == Track::Kind::audio && isScreenShare; break;
            case Track::Source::unknown: break;
        }
        if (matches) return publication;
    }
    return nullptr;
}

}  // namespace pelorix::sdk
