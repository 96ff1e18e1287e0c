#pragma once
// A peer connection. Made by RTCPeerConnectionFactory; callable from any thread that is not
// one of libwebrtc's (calls block until libwebrtc's signalling thread has run them). Completion
// handlers and delegate callbacks run on libwebrtc's signalling thread.
//
// Descriptions and candidates are plain values; their SDP is parsed here, and a parse failure
// reaches the completion handler as an RTCError.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCError.h"
#include "platform/webrtc/RTCDataChannel.h"
#include "platform/webrtc/RTCDataChannelConfiguration.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCLegacyStatsReport.h"
#include "platform/webrtc/RTCMediaConstraints.h"
#include "platform/webrtc/RTCMediaStream.h"
#include "platform/webrtc/RTCPeerConnectionDelegate.h"
#include "platform/webrtc/RTCRtpTransceiver.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace platform::webrtc {

class RTCPeerConnection : public std::enable_shared_from_this<RTCPeerConnection> {
 public:
  struct Impl;
  using SessionDescriptionHandler =
      std::function<void(std::optional<RTCSessionDescription> description, std::exception_ptr error)>;
  using CompletionHandler = std::function<void(std::exception_ptr error)>;
  using StatsHandler = std::function<void(std::vector<RTCLegacyStatsReport> reports)>;

  explicit RTCPeerConnection(std::unique_ptr<Impl> impl);
  // Closes the connection if it is still open.
  ~RTCPeerConnection();

  std::shared_ptr<RTCPeerConnectionDelegate> delegate() const;
  // Held weakly; an empty pointer clears it. After this returns, the old delegate gets no
  // further callback that had not already started.
  void setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate);

  RTCConfiguration configuration() const;
  // Returns null on success, else the RTCError.
  std::exception_ptr setConfiguration(const RTCConfiguration& configuration);
  // The bit rates the connection's bandwidth estimate keeps within, in bits per second (none: the
  // current or default one). A start rate restarts the estimate there; it takes effect for the
  // media sent from then on. Returns null on success, else the RTCError (for example a start rate
  // below the minimum).
  std::exception_ptr setBitrate(std::optional<int> minBitrateBps, std::optional<int> startBitrateBps,
                                std::optional<int> maxBitrateBps);

  RTCSignalingState signalingState() const;
  RTCPeerConnectionState connectionState() const;
  RTCIceConnectionState iceConnectionState() const;
  RTCIceGatheringState iceGatheringState() const;
  std::optional<RTCSessionDescription> localDescription() const;
  std::optional<RTCSessionDescription> remoteDescription() const;

  // Mandatory constraints understood: "IceRestart", "OfferToReceiveAudio",
  // "OfferToReceiveVideo", "VoiceActivityDetection" with "true"/"false".
  void offer(const RTCMediaConstraints& constraints, SessionDescriptionHandler completionHandler);
  void answer(const RTCMediaConstraints& constraints, SessionDescriptionHandler completionHandler);
  void setLocalDescription(const RTCSessionDescription& sdp, CompletionHandler completionHandler);
  void setRemoteDescription(const RTCSessionDescription& sdp, CompletionHandler completionHandler);
  void addIceCandidate(const RTCIceCandidate& candidate, CompletionHandler completionHandler);
  void removeIceCandidates(const std::vector<RTCIceCandidate>& candidates);
  void restartIce();

  // Null when libwebrtc refuses, and always after close().
  std::shared_ptr<RTCRtpTransceiver> addTransceiver(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                    const RTCRtpTransceiverInit& init);
  std::shared_ptr<RTCRtpTransceiver> addTransceiver(RTCRtpMediaType mediaType, const RTCRtpTransceiverInit& init);
  std::shared_ptr<RTCRtpSender> addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                         const std::vector<std::string>& streamIds);
  bool removeTrack(const std::shared_ptr<RTCRtpSender>& sender);
  std::vector<std::shared_ptr<RTCRtpSender>> senders() const;
  std::vector<std::shared_ptr<RTCRtpReceiver>> receivers() const;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers() const;

  // Null when libwebrtc refuses (bad settings) and after close().
  std::shared_ptr<RTCDataChannel> dataChannel(const std::string& label,
                                              const RTCDataChannelConfiguration& configuration);

  // Legacy statistics of every track (track null) or of one track.
  void stats(const std::shared_ptr<RTCMediaStreamTrack>& track, RTCStatsOutputLevel level, StatsHandler completionHandler);

  // Idempotent. After close() no delegate callback is made.
  void close();

  Impl& impl() const { return *impl_; }

 // Fault injection for tests: the next `count` calls of the operation are refused the way libwebrtc
  // refuses them (addTransceiver answers null, removeTrack false) without touching the connection.
  // Any thread.
  enum class RefusedOperation { addTransceiver, removeTrack };
  void refuseNext(RefusedOperation operation, int count = 1);

 private:
  // Takes one injected refusal of the operation, if any is left.
  bool takeRefusal(RefusedOperation operation);
  std::atomic<int> refuseAddTransceiver_{0};
  std::atomic<int> refuseRemoveTrack_{0};

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
