/*
 * Turns each room callback it overrides into one line of text and appends it to a single log,
 * which the queries and waits then read. Sids, states and flags are flattened while the callback
 * runs, so the log holds plain strings and keeps no participant or publication alive. The waiting
 * in flush() takes the same path: it sends a marker through the room's own notification queue,
 * waits for it to reach the log, and removes it again.
 */
#pragma once
// A room observer that records what it hears as short texts, in order, and lets a test wait for an
// event with a bound. `flush()` waits until every notification the room queued before the call has
// been delivered, so a test can assert that something was NOT raised without sleeping.

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "support/EventLog.h"

namespace pelorix::testing {

class RecordingRoomDelegate : public sdk::RoomDelegate {
public:
    // The new state comes first and the old one after the arrow, both as the enum's integer: going
    // from 1 to 2 reads "bridged:2<-1".
    void roomDidUpdateConnectionState(sdk::Room&, sdk::ConnectionStateBridged n, sdk::ConnectionStateBridged o) override {
        record("bridged:" + std::to_string(static_cast<int>(n)) + "<-" + std::to_string(static_cast<int>(o)));
    }
    // Same order as the bridged form, but with the states' textual ids; the separate prefix keeps
    // the two callbacks apart in the log.
    void roomDidUpdate(sdk::Room&, const sdk::ConnectionState& n, const sdk::ConnectionState& o) override {
        record("state:" + n.id() + "<-" + o.id());
    }
    void roomDidUpdateMetadata(sdk::Room&, const std::optional<std::string>& metadata) override {
        // Absent metadata reads "nil", the same as metadata holding that very word, while an empty
        // string leaves nothing after the colon.
        record("metadata:" + metadata.value_or("nil"));
    }
    void roomDidUpdateIsRecording(sdk::Room&, bool isRecording) override {
        record(std::string("recording:") + (isRecording ? "true" : "false"));
    }
    void roomParticipantDidReceiveData(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& participant,
                                       const std::string& data) override {
        // Data may come without a participant, so only its presence is recorded, not its sid:
        // "data:participant:hello" or "data:nil:hello". The payload goes last and unescaped, so it
        // may contain colons itself.
        record("data:" + std::string(participant ? "participant" : "nil") + ":" + data);
    }

    // Participant and publication events: "<what>:<participant sid>[/<track sid>][:<value>]".
    void roomParticipantDidJoin(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p) override {
        // The participant is dereferenced unchecked here and in the handlers below, as is the
        // publication where one is used, so both must be non-null.
        record("join:" + p->sid());
    }
    void roomParticipantDidLeave(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p) override {
        record("leave:" + p->sid());
    }
    void roomDidUpdateSpeakers(sdk::Room&, const std::vector<std::shared_ptr<sdk::Participant>>& speakers) override {
        std::string text = "speakers:";
        // Sids keep the order of the callback's list and are joined by commas, as in
        // "speakers:A,B". An empty list still records the bare "speakers:", so a test can see that
        // everyone fell silent.
        for (size_t i = 0; i < speakers.size(); ++i) text += (i ? "," : "") + speakers[i]->sid();
        record(text);
    }
    void roomParticipantDidUpdateMetadata(sdk::Room&, const std::shared_ptr<sdk::Participant>& p,
                                          const std::optional<std::string>& metadata) override {
        record("participantMetadata:" + p->sid() + ":" + metadata.value_or("nil"));
    }
    void roomParticipantDidUpdateConnectionQuality(sdk::Room&, const std::shared_ptr<sdk::Participant>& p,
                                                   sdk::ConnectionQuality quality) override {
        record("quality:" + p->sid() + ":" + std::to_string(static_cast<int>(quality)));
    }
    void roomParticipantPublicationDidUpdateMuted(sdk::Room&, const std::shared_ptr<sdk::Participant>& p,
                                                  const std::shared_ptr<sdk::TrackPublication>& pub, bool muted) override {
        record("muted:" + p->sid() + "/" + pub->sid() + ":" + (muted ? "true" : "false"));
    }
    void roomParticipantDidUpdatePermissions(sdk::Room&, const std::shared_ptr<sdk::Participant>& p,
                                             const sdk::ParticipantPermissions& permissions) override {
        // Only canPublish reaches the text, so a change to another permission records the same
        // line as before.
        record("permissions:" + p->sid() + ":" + (permissions.canPublish ? "publish" : "-"));
    }
    void roomParticipantPublicationDidUpdateStreamState(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                                        const std::shared_ptr<sdk::RemoteTrackPublication>& pub,
                                                        sdk::StreamState state) override {
        // Any state other than active is written as paused.
        record("streamState:" + p->sid() + "/" + pub->sid() + ":" +
               (state == sdk::StreamState::active ? "active" : "paused"));
    }
    void roomParticipantDidPublishPublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                              const std::shared_ptr<sdk::RemoteTrackPublication>& pub) override {
        record("published:" + p->sid() + "/" + pub->sid());
    }
    void roomParticipantDidUnpublishPublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                                const std::shared_ptr<sdk::RemoteTrackPublication>& pub) override {
        record("unpublished:" + p->sid() + "/" + pub->sid());
    }
    void roomParticipantDidSubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                                const std::shared_ptr<sdk::RemoteTrackPublication>& pub,
                                                const std::shared_ptr<sdk::Track>&) override {
        record("subscribed:" + p->sid() + "/" + pub->sid());
    }
    void roomParticipantDidFailToSubscribe(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                           const std::string& trackSid, std::exception_ptr) override {
        // No publication is handed over for a failed subscription, so the track sid comes from the
        // argument. The error itself is not recorded.
        record("failedToSubscribe:" + p->sid() + "/" + trackSid);
    }
    void roomParticipantDidUnsubscribePublication(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                                  const std::shared_ptr<sdk::RemoteTrackPublication>& pub,
                                                  const std::shared_ptr<sdk::Track>&) override {
        record("unsubscribed:" + p->sid() + "/" + pub->sid());
    }
    void roomParticipantDidUpdatePermission(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& p,
                                            const std::shared_ptr<sdk::RemoteTrackPublication>& pub,
                                            bool allowed) override {
        record("canSubscribe:" + p->sid() + "/" + pub->sid() + ":" + (allowed ? "true" : "false"));
    }

    void roomLocalParticipantDidPublishPublication(sdk::Room&, const std::shared_ptr<sdk::LocalParticipant>& p,
                                                   const std::shared_ptr<sdk::LocalTrackPublication>& pub) override {
        // The "local" prefix keeps these events out of a search for "published:", which selects
        // remote ones.
        record("localPublished:" + p->sid() + "/" + pub->sid());
    }
    void roomLocalParticipantDidUnpublishPublication(sdk::Room&, const std::shared_ptr<sdk::LocalParticipant>& p,
                                                     const std::shared_ptr<sdk::LocalTrackPublication>& pub) override {
        record("localUnpublished:" + p->sid() + "/" + pub->sid());
    }

    size_t count(const std::string& event) const { return log_.count(event); }
    // The recorded events that start with `prefix`, in order.
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
        return log_.read([&](const std::vector<std::string>& events) {
            std::vector<std::string> result;
            for (const auto& e : events) {
                // Searching backwards from position 0 can match only at the start, so "published:"
                // does not select "unpublished:A/T". An empty prefix selects every event.
                if (e.rfind(prefix, 0) == 0) result.push_back(e);
            }
            return result;
        });
    }

    std::vector<std::string> events() const { return log_.events(); }
    ::testing::AssertionResult waitFor(const std::string& event, WaitLimit limit = kWaitLimit) {
        return log_.waitFor(event, limit);
    }
    // Waits until the room has delivered every event caused by what happened before this call: the
    // engine's and the signalling client's notification queues are drained first (their handlers
    // queue the room's events), then the room's own.
    ::testing::AssertionResult flush(sdk::Room& room, WaitLimit limit = kWaitLimit) {
        // The limit does not cover these two drains; it bounds only the wait for the marker below.
        sdk::RoomInternals::engine(room)->multicastQueue()->sync([] {});
        sdk::RoomInternals::engine(room)->signalClient()->multicastQueue()->sync([] {});
        // The counter gives each call its own text, "flush:1" then "flush:2", so a wait cannot be
        // satisfied by another call's marker. The string is shared because the queued closure may
        // run after this function has returned.
        auto marker = std::make_shared<std::string>("flush:" + std::to_string(++flushes_));
        sdk::RoomInternals::delegates(room).notify([marker, this](sdk::RoomDelegateBridged& d) {
            // The notification goes to the room's delegates in general, so each recorder must pick
            // out its own marker. The cast makes both sides pointers to the same base type. If
            // this recorder is not among the room's delegates, nothing records the marker and the
            // wait runs to its limit.
            if (&d == static_cast<sdk::RoomDelegateBridged*>(this)) record(*marker);
        });
        auto ok = waitFor(*marker, limit);
        // Removed after the wait so that a test comparing the whole list of events does not find
        // the marker in it.
        log_.erase(*marker);
        return ok;
    }
    // The flush counter is left alone, so markers stay unique across a clear.
    void clear() { log_.clear(); }

protected:
    // The handlers and the flush marker all go through here, which puts them in one sequence.
    // Subclasses can add lines of their own to it.
    void record(std::string event) { log_.record(std::move(event)); }

private:
    EventLog<> log_;
    // Atomic so that flushes from different threads draw different numbers.
    std::atomic<int> flushes_{0};
};

}  // namespace pelorix::testing
