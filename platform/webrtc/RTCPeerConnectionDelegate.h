#pragma once
// Observer of a peer connection. Every callback has an empty default. Callbacks arrive on
// libwebrtc's signalling thread: copy what you need and move the work to your own queue; never
// wait there for one of your queues. The peer connection holds its delegate weakly.

#include <memory>
#include <vector>

#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

class RTCPeerConnection;
class RTCMediaStream;
class RTCRtpReceiver;
class RTCRtpTransceiver;
class RTCDataChannel;

class RTCPeerConnectionDelegate {
 public:
  using PeerConnection = std::shared_ptr<RTCPeerConnection>;
  virtual ~RTCPeerConnectionDelegate() = default;

  virtual void peerConnectionDidChangeSignalingState(const PeerConnection& pc, RTCSignalingState state) {}
  virtual void peerConnectionDidChangeConnectionState(const PeerConnection& pc, RTCPeerConnectionState state) {}
  virtual void peerConnectionDidChangeIceConnectionState(const PeerConnection& pc, RTCIceConnectionState state) {}
  virtual void peerConnectionDidChangeIceGatheringState(const PeerConnection& pc, RTCIceGatheringState state) {}
  virtual void peerConnectionDidGenerateIceCandidate(const PeerConnection& pc, const RTCIceCandidate& candidate) {}
  virtual void peerConnectionDidRemoveIceCandidates(const PeerConnection& pc,
                                                    const std::vector<RTCIceCandidate>& candidates) {}
  virtual void peerConnectionShouldNegotiate(const PeerConnection& pc) {}
  virtual void peerConnectionDidAddStream(const PeerConnection& pc, const std::shared_ptr<RTCMediaStream>& stream) {}
  virtual void peerConnectionDidRemoveStream(const PeerConnection& pc, const std::shared_ptr<RTCMediaStream>& stream) {}
  // A remote track arrived, with the streams it belongs to.
  virtual void peerConnectionDidAddReceiver(const PeerConnection& pc, const std::shared_ptr<RTCRtpReceiver>& receiver,
                                            const std::vector<std::shared_ptr<RTCMediaStream>>& streams) {}
  virtual void peerConnectionDidRemoveReceiver(const PeerConnection& pc,
                                               const std::shared_ptr<RTCRtpReceiver>& receiver) {}
  virtual void peerConnectionDidStartReceiving(const PeerConnection& pc,
                                               const std::shared_ptr<RTCRtpTransceiver>& transceiver) {}
  // The remote side opened a data channel.
  virtual void peerConnectionDidOpenDataChannel(const PeerConnection& pc,
                                                const std::shared_ptr<RTCDataChannel>& dataChannel) {}
};

}  // namespace platform::webrtc
