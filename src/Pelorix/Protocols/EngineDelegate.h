#pragma once
// Observer of the engine (implemented by the room). Every event arrives on the engine's
// notification queue ("pelorix.multicast"), one at a time, in the order the engine raised them, never
// inside the state write that caused it. Observers are held weakly.

#include <memory>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Types/TrackStats.h"
#include "platform/webrtc/RTCMediaStream.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"

namespace pelorix::sdk {

class Engine;
struct EngineState;

class EngineDelegate {
public:
    virtual ~EngineDelegate() = default;

    // 1. The engine's state was written (after every write, changed or not).
    virtual void engineDidMutate(Engine& engine, const EngineState& newState, const EngineState& oldState) = 0;
    // 2. An active-speaker update arrived on a data channel (speakers in the received order).
    virtual void engineDidUpdateSpeakers(Engine& engine, const std::vector<pelorix::SpeakerInfo>& speakers) = 0;
    // 3. The subscriber connection received a remote media track; raised only once the engine is
    //    connected (a track that came earlier waits, and is dropped if the engine disconnects first).
    virtual void engineDidAddTrack(Engine& engine, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                                   const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) = 0;
    // 4. A remote media track was removed from the subscriber connection.
    virtual void engineDidRemoveTrack(Engine& engine,
                                      const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) = 0;
    // 5. An application data packet arrived on a data channel.
    virtual void engineDidReceive(Engine& engine, const pelorix::UserPacket& userPacket) = 0;
    // 6. A connection produced a new set of track statistics.
    virtual void engineDidGenerateStats(Engine& engine, const std::vector<TrackStats>& stats,
                                        pelorix::SignalTarget target) = 0;
};

}  // namespace pelorix::sdk
