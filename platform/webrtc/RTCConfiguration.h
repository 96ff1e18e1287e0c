#pragma once
// Settings of a peer connection. A plain value: copying it copies every setting (the ICE
// servers are values too), so a copy can be changed without touching the original.
// Defaults are libwebrtc's own defaults.

#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCCertificate.h"
#include "platform/webrtc/RTCCryptoOptions.h"
#include "platform/webrtc/RTCIceServer.h"
#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

class RTCConfiguration {
 public:
  RTCConfiguration() = default;

  bool enableDscp = false;
  std::vector<RTCIceServer> iceServers;
  std::optional<RTCCertificate> certificate;
  RTCIceTransportPolicy iceTransportPolicy = RTCIceTransportPolicy::all;
  RTCBundlePolicy bundlePolicy = RTCBundlePolicy::balanced;
  RTCRtcpMuxPolicy rtcpMuxPolicy = RTCRtcpMuxPolicy::require;
  RTCTcpCandidatePolicy tcpCandidatePolicy = RTCTcpCandidatePolicy::enabled;
  RTCCandidateNetworkPolicy candidateNetworkPolicy = RTCCandidateNetworkPolicy::all;
  RTCContinualGatheringPolicy continualGatheringPolicy = RTCContinualGatheringPolicy::gatherOnce;
  bool disableIPV6 = false;
  bool disableIPV6OnWiFi = false;
  int maxIPv6Networks = 5;
  bool disableLinkLocalNetworks = false;
  int audioJitterBufferMaxPackets = 200;
  bool audioJitterBufferFastAccelerate = false;
  int iceConnectionReceivingTimeout = -1;       // milliseconds, -1: libwebrtc's default
  int iceBackupCandidatePairPingInterval = -1;  // milliseconds, -1: libwebrtc's default
  RTCEncryptionKeyType keyType = RTCEncryptionKeyType::ECDSA;
  int iceCandidatePoolSize = 0;
  bool shouldPruneTurnPorts = false;
  bool shouldPresumeWritableWhenFullyRelayed = false;
  bool shouldSurfaceIceCandidatesOnIceTransportTypeChanged = false;
  std::optional<int> iceCheckMinInterval;  // milliseconds
  RTCSdpSemantics sdpSemantics = RTCSdpSemantics::unifiedPlan;
  bool activeResetSrtpParams = false;
  bool allowCodecSwitching = false;
  std::optional<RTCCryptoOptions> cryptoOptions;
  std::string turnLoggingId;
  int rtcpAudioReportIntervalMs = 5000;
  int rtcpVideoReportIntervalMs = 1000;
  // Received video is held until the time the receiver means to show it, and a frame due before
  // one already shown is dropped. Off: each frame goes to the renderers as soon as it is decoded
  // (for a receiver that does not show the frames, such as a server encoding them again).
  bool prerendererSmoothing = true;
  // Received video is decoded at the time the receiver means to show it, which follows the delays
  // it saw on the way: packets held up and arriving late put that time seconds ahead, and every
  // frame after waits for it (after a stall of the network or of the receiver, for seconds). On:
  // each frame is decoded as soon as it is complete (no playout delay), for a receiver that does
  // not show the frames, such as a server encoding them again. Fixed when the connection is made.
  bool decodeWithoutPlayoutDelay = false;
  // The video this connection sends asks its receivers to show each frame as soon as it is decoded
  // (a playout delay of zero, carried in the frames' playout-delay header extension where the
  // receiver agreed to it). A receiver otherwise times each frame by a model of the sender's clock
  // that it learns from the frames' arrival: one frame held up at the sender (caught in its
  // encoder or its pacer by a stall of the sender's process) arrives seconds late and throws that
  // model off, and every newer frame then waits seconds to be shown. For a sender whose frames are
  // its own live picture sent on at once, such as a server encoding what it receives again.
  // Fixed when the connection is made.
  bool sendWithoutPlayoutDelay = false;
  bool enableImplicitRollback = false;
  bool offerExtmapAllowMixed = true;
  std::optional<int> iceCheckIntervalStrongConnectivity;  // milliseconds
  std::optional<int> iceCheckIntervalWeakConnectivity;    // milliseconds
  std::optional<int> iceUnwritableTimeout;                // milliseconds
  std::optional<int> iceUnwritableMinChecks;
  std::optional<int> iceInactiveTimeout;  // milliseconds

  bool operator==(const RTCConfiguration&) const = default;
};

}  // namespace platform::webrtc
