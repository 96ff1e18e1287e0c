#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Track/VideoTrack.h"
#include "demo/FrameCounter.h"

namespace pelorix::testing {

// One room's view of a video of another participant (found by identity, and by sid when `sid`
// gives one): its publication, the track it has now, and the frames each track it had rendered
// since it was first seen here (a counter per track).
struct VideoViewer {
    std::shared_ptr<sdk::Room> room;
    std::string identity;
    sdk::Track::Source source = sdk::Track::Source::camera;
    std::function<std::string()> sid = {};  // empty: any participant of the identity
    std::map<std::shared_ptr<sdk::VideoTrack>, std::shared_ptr<demo::FrameCounter>> counters = {};

    using Mark = std::pair<std::shared_ptr<sdk::VideoTrack>, long>;

    std::shared_ptr<sdk::RemoteTrackPublication> publication() const {
        const std::string wantedSid = sid ? sid() : std::string();
        for (const auto& [participantSid, participant] : room->remoteParticipants()) {
            if (participant->identity() != identity || (!wantedSid.empty() && participantSid != wantedSid)) continue;
            return std::dynamic_pointer_cast<sdk::RemoteTrackPublication>(participant->getTrackPublication(source));
        }
        return nullptr;
    }
    // Its current track, and the frames that track rendered since it was first seen here (-1: none).
    Mark frames() {
        auto publication = this->publication();
        auto track = publication ? std::dynamic_pointer_cast<sdk::VideoTrack>(publication->track()) : nullptr;
        if (!track) return {nullptr, -1};
        auto& counter = counters[track];
        if (!counter) {
            counter = std::make_shared<demo::FrameCounter>(true);
            track->add(counter);
        }
        return {track, counter->frames()};
    }
    // Five frames more than at `mark` (all of them, on a track other than the one marked).
    bool framesSince(const Mark& mark) {
        auto now = frames();
        if (!now.first) return false;
        return now.second >= (now.first == mark.first ? mark.second : 0) + 5;
    }
    bool muted() const {
        auto publication = this->publication();
        return publication && publication->muted();
    }
    // The frames of each track it had, the current one marked: for a failure's message.
    std::string describe() {
        auto current = frames().first;
        std::string text;
        for (const auto& [track, counter] : counters) {
            text += std::string(text.empty() ? "" : ", ") + (track == current ? "(current) " : "") +
                    std::to_string(counter->frames()) + " frames";
        }
        return text.empty() ? "no track" : text;
    }
};

}  // namespace pelorix::testing
