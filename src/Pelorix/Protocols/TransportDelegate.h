#pragma once

#include <memory>
#include <vector>

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Types/TrackStats.h"
#include "platform/webrtc/RTCDataChannel.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCMediaStream.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::sdk {

class Transport;

// Events of one Transport, raised on the transport's notification queue ("pelorix.multicast"), one
// at a time and in the order of the peer connection's callbacks. The engine is the only observer.
// None is raised once the transport's close() has been called.
class TransportDelegate {
public:
    virtual ~TransportDelegate() = default;

    // The peer connection's state changed.
    virtual void transportDidUpdate(Transport& transport, platform::webrtc::RTCPeerConnectionState state) = 0;
    // A local ICE candidate to trickle to the server.
    virtual void transportDidGenerate(Transport& transport, const platform::webrtc::RTCIceCandidate& candidate) = 0;
    // The remote side opened a data channel.
    virtual void transportDidOpen(Transport& transport,
                                  const std::shared_ptr<platform::webrtc::RTCDataChannel>& dataChannel) = 0;
    // A remote media track arrived, with its streams.
    virtual void transportDidAdd(Transport& transport,
                                 const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                                 const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) = 0;
    // A remote media track went away.
    virtual void transportDidRemove(Transport& transport,
                                    const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) = 0;
    // The peer connection asks for renegotiation.
    virtual void transportShouldNegotiate(Transport& transport) = 0;
    // The records of one statistics request, with the transport's target.
    virtual void transportDidGenerateStats(Transport& transport, const std::vector<TrackStats>& stats,
                                           pelorix::SignalTarget target) = 0;
};

}  // namespace pelorix::sdk
