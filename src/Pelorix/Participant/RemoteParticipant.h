#pragma once
// Every other member of the room: mirrors the server's ParticipantInfo (publications appear and go
// with its track list) and attaches the media tracks that the subscriber connection delivers.
//
// Threads and queues:
// - updateFromInfo() runs on the caller's thread (the room calls it inside its own state write):
//   it touches only this participant's, its publications' and the engine's state and queues every
//   event.
// - addSubscribedMediaTrack() is called from the engine's notification queue and, for retries, from
//   the main queue; it touches the same state only.
// - Every promise step runs on queue() ("PelorixSDK.participant").

#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Participant/Participant.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"

namespace pelorix::sdk {

class RemoteTrackPublication;

class RemoteParticipant final : public Participant {
    struct Passkey {};

public:
    // Identity and name come from the info (empty without one); the info is applied when given.
    static std::shared_ptr<RemoteParticipant> make(const std::string& sid, const std::optional<ParticipantInfo>& info,
                                                   std::shared_ptr<Room> room);
    // The same, for an info the caller holds (no copy of it is made to wrap it in an optional).
    static std::shared_ptr<RemoteParticipant> make(const std::string& sid, const ParticipantInfo* info,
                                                   std::shared_ptr<Room> room);
    RemoteParticipant(Passkey, std::string sid, std::string identity, std::string name, std::shared_ptr<Room> room);

    // The remote publication under the sid, or null.
    std::shared_ptr<RemoteTrackPublication> getTrackPublication(const std::string& sid) const;
    using Participant::getTrackPublication;

    void updateFromInfo(const ParticipantInfo& info) override;
    // Attaches a subscribed media track to the publication with the sid and starts it. Fails with
    // TrackError.state when there is no such publication (yet), TrackError.type for a kind other
    // than audio or video; each failure also raises the failed-to-subscribe events.
    Promise<void> addSubscribedMediaTrack(const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& rtcTrack,
                                          const std::string& sid);
    // Removes the publication; its track is stopped (and stays attached); events when `notify`.
    Promise<void> unpublish(const std::shared_ptr<RemoteTrackPublication>& publication, bool notify);
    Promise<void> unpublishAll(bool notify) override;
    // Unpublishes everything, resets the state, then tells the room's observers the participant left.
    Promise<void> cleanUp(bool notify) override;
    // Unpublishes everything and resets the state without a single event: for a participant the
    // room's observers were never told of.
    Promise<void> cleanUpUnannounced();

private:
    void raiseFailedToSubscribe(const std::string& sid, std::exception_ptr error);
};

}  // namespace pelorix::sdk
