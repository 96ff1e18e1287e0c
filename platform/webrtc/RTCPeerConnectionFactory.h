#pragma once
// Creates peer connections, sources, tracks and streams. Owns libwebrtc's three threads
// (network with its socket server, worker, signalling) and the audio device. Everything made
// by a factory must be released before the factory; keep one factory for the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/RTCAudioDeviceModule.h"
#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCMediaConstraints.h"
#include "platform/webrtc/RTCMediaStream.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCPeerConnection.h"
#include "platform/webrtc/RTCVideoCodecFactory.h"

namespace platform::webrtc {

// The plain header of an RTP packet a connection received over UDP: its SSRC and the values of
// its header extensions by id (RFC 8285, one- and two-byte forms; SRTP leaves both unencrypted).
struct RTCReceivedRtpHeader {
  uint16_t localPort = 0;  // of the socket it arrived on
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  std::vector<std::pair<int, std::string>> extensions;
};

// The header of a UDP datagram that is an RTP packet; none for anything else (RTCP, STUN, DTLS)
// or a header cut short.
std::optional<RTCReceivedRtpHeader> readRtpHeader(const uint8_t* data, size_t size);

struct RTCPeerConnectionFactoryOptions {
  bool disableEncryption = false;
  bool disableNetworkMonitor = false;
  // Unset: candidates are gathered on loopback only while it is the host's only network (a
  // namespace with only loopback, where two peers connect through it); beside any other network
  // loopback is left out, as a socket bound to it cannot reach another host (each try to would
  // fail). Set: loopback is always left out (true) or always used (false). Decided for each peer
  // connection as it is made.
  std::optional<bool> ignoreLoopbackNetworkAdapter;
  bool ignoreVPNNetworkAdapter = false;
  bool ignoreCellularNetworkAdapter = false;
  bool ignoreWiFiNetworkAdapter = false;
  bool ignoreEthernetNetworkAdapter = false;
  // Read only as the factory is made: called on the network thread with the header of each RTP
  // packet (not RTCP, STUN or DTLS) its connections receive over UDP that carries header
  // extensions. Unset, the factory's sockets are libwebrtc's own, untouched.
  std::function<void(const RTCReceivedRtpHeader&)> receivedRtpHeaders;
};

class RTCPeerConnectionFactory {
 public:
  struct Impl;

  // Initialises libwebrtc's SSL support once per process (idempotent) and switches its direct
  // output to standard error off (see RTCCallbackLogger).
  static void initializeSSL();

  // Null codec factories mean libwebrtc's built-in ones (with simulcast for the encoder).
  RTCPeerConnectionFactory(bool bypassVoiceProcessing = false,
                           std::shared_ptr<RTCVideoEncoderFactory> encoderFactory = nullptr,
                           std::shared_ptr<RTCVideoDecoderFactory> decoderFactory = nullptr,
                           RTCPeerConnectionFactoryOptions options = {});
  ~RTCPeerConnectionFactory();
  RTCPeerConnectionFactory(const RTCPeerConnectionFactory&) = delete;
  RTCPeerConnectionFactory& operator=(const RTCPeerConnectionFactory&) = delete;

  void setOptions(const RTCPeerConnectionFactoryOptions& options);

  // Whether the host has a network besides loopback: an interface up and running, not loopback,
  // with an IPv4 address or an IPv6 address that is not link-local.
  static bool hasNetworkBesidesLoopback();

  // Null when libwebrtc refuses the configuration.
  std::shared_ptr<RTCPeerConnection> peerConnection(const RTCConfiguration& configuration,
                                                    const RTCMediaConstraints& constraints,
                                                    std::weak_ptr<RTCPeerConnectionDelegate> delegate = {});

  std::shared_ptr<RTCAudioSource> audioSource(const std::optional<RTCMediaConstraints>& constraints = std::nullopt);
  std::shared_ptr<RTCAudioTrack> audioTrack(const std::shared_ptr<RTCAudioSource>& source, const std::string& trackId);
  std::shared_ptr<RTCVideoSource> videoSource(bool forScreenCast = false);
  std::shared_ptr<RTCVideoTrack> videoTrack(const std::shared_ptr<RTCVideoSource>& source, const std::string& trackId);
  std::shared_ptr<RTCMediaStream> mediaStream(const std::string& streamId);

  std::shared_ptr<RTCAudioDeviceModule> audioDeviceModule() const;
  bool bypassVoiceProcessing() const;

  Impl& impl() const { return *impl_; }

  // Fault injection for tests: the factory's network and worker threads stop for about `seconds`
  // from now, as in a process stopped by a signal (what arrives on its sockets waits in the kernel
  // meanwhile, and its timers fire late). Returns once the stall has begun; `ended` runs on the
  // network thread when it ends.
  void stallForTesting(double seconds, std::function<void()> ended = {});

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
