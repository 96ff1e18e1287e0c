// RTCPeerConnection over libwebrtc's PeerConnectionInterface.

#include <algorithm>
#include <chrono>

#include "api/field_trials_view.h"
#include "api/jsep.h"
#include "api/stats_types.h"
#include "api/dtls_transport_interface.h"
#include "api/ice_transport_interface.h"
#include "api/sctp_transport_interface.h"
#include "p2p/base/connection.h"
#include "p2p/base/p2p_transport_channel.h"
#include "p2p/base/port.h"
#include "p2p/base/port_allocator.h"
#include "platform/webrtc/RTCFreedMemory.h"
#include "platform/webrtc/native/Native.h"
#include "rtc_base/rtc_certificate.h"
#include "rtc_base/rtc_certificate_generator.h"
#include "sdk/media_constraints.h"
#include "system_wrappers/include/field_trial.h"

namespace platform::webrtc {

// ======================================================================= configuration

namespace {

using NativeConfig = ::webrtc::PeerConnectionInterface::RTCConfiguration;
using PCI = ::webrtc::PeerConnectionInterface;

// The balanced case leaves the switch instead of returning, so a value outside the three named
// ones also ends at the return below it and maps to balanced.
PCI::BundlePolicy toNative(RTCBundlePolicy p) {
  switch (p) {
    case RTCBundlePolicy::maxBundle: return PCI::kBundlePolicyMaxBundle;
    case RTCBundlePolicy::maxCompat: return PCI::kBundlePolicyMaxCompat;
    case RTCBundlePolicy::balanced: break;
  }
  return PCI::kBundlePolicyBalanced;
}
// The inverse of the mapping above. A native policy with no counterpart in RTCBundlePolicy reads
// back as balanced, so a round trip is exact only for the three named values.
RTCBundlePolicy fromNative(PCI::BundlePolicy p) {
  switch (p) {
    case PCI::kBundlePolicyMaxBundle: return RTCBundlePolicy::maxBundle;
    case PCI::kBundlePolicyMaxCompat: return RTCBundlePolicy::maxCompat;
    default: return RTCBundlePolicy::balanced;
  }
}

::webrtc::MediaConstraints toNativeConstraints(const RTCMediaConstraints& c) {
  ::webrtc::MediaConstraints::Constraints mandatory, optional;
  // Mandatory and optional entries stay in separate lists because libwebrtc looks a key up among
  // the mandatory ones first and turns to the optional ones only when it is missing there.
  for (const auto& [k, v] : c.mandatory) mandatory.emplace_back(k, v);
  for (const auto& [k, v] : c.optional) optional.emplace_back(k, v);
  return ::webrtc::MediaConstraints(std::move(mandatory), std::move(optional));
}

}  // namespace

// Builds the native configuration from a default-constructed one, so a field that is optional here
// and left unset keeps libwebrtc's own default. The fromNative below is its mirror: a setting
// added to one has to be added to the other, or configuration() will not report what was set. The
// two playout delay flags are not carried here, since the native structure has no field for them;
// createPeerConnection turns them into field trials.
NativeConfig toNative(const RTCConfiguration& c) {
  NativeConfig n;
  // DSCP, like the RTCP report intervals further down, goes through a setter because libwebrtc
  // keeps it in a nested media configuration, not as a direct field.
  n.set_dscp(c.enableDscp);
  for (const auto& s : c.iceServers) {
    PCI::IceServer server;
    server.urls = s.urlStrings;
    // The native strings cannot tell unset from empty. An unset username or credential goes in as
    // "", and fromNative turns "" back into unset, so a name explicitly set to "" returns as no
    // name at all.
    server.username = s.username.value_or("");
    server.password = s.credential.value_or("");
    server.tls_cert_policy = s.tlsCertPolicy == RTCTlsCertPolicy::insecureNoCheck ? PCI::kTlsCertPolicyInsecureNoCheck
                                                                                   : PCI::kTlsCertPolicySecure;
    server.hostname = s.hostname.value_or("");
    server.tls_alpn_protocols = s.tlsAlpnProtocols;
    server.tls_elliptic_curves = s.tlsEllipticCurves;
    n.servers.push_back(std::move(server));
  }
  // A supplied certificate takes precedence over keyType, which is looked at only when there is
  // none. RTCCertificatePEM takes the private key first and the certificate second; both are
  // strings, so swapping them would still compile. FromPEM gives null for text it cannot parse,
  // hence the check before the push.
  if (c.certificate) {
    auto cert = rtc::RTCCertificate::FromPEM(rtc::RTCCertificatePEM(c.certificate->privateKey, c.certificate->certificate));
    if (cert) n.certificates.push_back(cert);
  } else if (c.keyType == RTCEncryptionKeyType::RSA) {
    // An RSA key pair is generated right here, on the calling thread, which takes noticeable time.
    // For another key type the list stays empty and libwebrtc generates its default certificate
    // itself, with an ECDSA key. The nullopt asks for the default lifetime.
    auto cert = rtc::RTCCertificateGenerator::GenerateCertificate(rtc::KeyParams(rtc::KT_RSA), absl::nullopt);
    if (cert) n.certificates.push_back(cert);
  }
  // Cast by number, so the enumerators of RTCIceTransportPolicy must keep the values of
  // libwebrtc's IceTransportsType. The policies after it are mapped by name and do not depend on
  // numbering.
  n.type = static_cast<PCI::IceTransportsType>(c.iceTransportPolicy);
  n.bundle_policy = toNative(c.bundlePolicy);
  n.rtcp_mux_policy = c.rtcpMuxPolicy == RTCRtcpMuxPolicy::negotiate ? PCI::kRtcpMuxPolicyNegotiate
                                                                     : PCI::kRtcpMuxPolicyRequire;
  n.tcp_candidate_policy = c.tcpCandidatePolicy == RTCTcpCandidatePolicy::disabled ? PCI::kTcpCandidatePolicyDisabled
                                                                                    : PCI::kTcpCandidatePolicyEnabled;
  n.candidate_network_policy = c.candidateNetworkPolicy == RTCCandidateNetworkPolicy::lowCost
                                   ? PCI::kCandidateNetworkPolicyLowCost
                                   : PCI::kCandidateNetworkPolicyAll;
  n.continual_gathering_policy = c.continualGatheringPolicy == RTCContinualGatheringPolicy::gatherContinually
                                     ? PCI::GATHER_CONTINUALLY
                                     : PCI::GATHER_ONCE;
  n.set_prerenderer_smoothing(c.prerendererSmoothing);
  n.disable_ipv6 = c.disableIPV6;
  n.disable_ipv6_on_wifi = c.disableIPV6OnWiFi;
  n.max_ipv6_networks = c.maxIPv6Networks;
  n.disable_link_local_networks = c.disableLinkLocalNetworks;
  n.audio_jitter_buffer_max_packets = c.audioJitterBufferMaxPackets;
  n.audio_jitter_buffer_fast_accelerate = c.audioJitterBufferFastAccelerate;
  n.ice_connection_receiving_timeout = c.iceConnectionReceivingTimeout;
  n.ice_backup_candidate_pair_ping_interval = c.iceBackupCandidatePairPingInterval;
  n.ice_candidate_pool_size = c.iceCandidatePoolSize;
  // A bool stands for a native enum with more than two values. Only PRUNE_BASED_ON_PRIORITY reads
  // back as true in fromNative; another pruning policy would come back as false.
  n.turn_port_prune_policy = c.shouldPruneTurnPorts ? ::webrtc::PRUNE_BASED_ON_PRIORITY : ::webrtc::NO_PRUNE;
  n.presume_writable_when_fully_relayed = c.shouldPresumeWritableWhenFullyRelayed;
  n.surface_ice_candidates_on_ice_transport_type_changed = c.shouldSurfaceIceCandidatesOnIceTransportTypeChanged;
  // Assigned only when present: the native field is optional too, and leaving it empty makes
  // libwebrtc use its built-in interval. The five ICE timing values near the end follow the same
  // rule.
  if (c.iceCheckMinInterval) n.ice_check_min_interval = *c.iceCheckMinInterval;
  n.sdp_semantics = c.sdpSemantics == RTCSdpSemantics::planB ? ::webrtc::SdpSemantics::kPlanB_DEPRECATED
                                                             : ::webrtc::SdpSemantics::kUnifiedPlan;
  n.active_reset_srtp_params = c.activeResetSrtpParams;
  n.allow_codec_switching = c.allowCodecSwitching;
  // Set only when the caller gave options. An empty crypto_options leaves the peer connection
  // factory's options in force, whereas a default-constructed one would override them.
  if (c.cryptoOptions) {
    ::webrtc::CryptoOptions o;
    o.srtp.enable_gcm_crypto_suites = c.cryptoOptions->srtpEnableGcmCryptoSuites;
    o.srtp.enable_aes128_sha1_32_crypto_cipher = c.cryptoOptions->srtpEnableAes128Sha1_32CryptoCipher;
    o.srtp.enable_encrypted_rtp_header_extensions = c.cryptoOptions->srtpEnableEncryptedRtpHeaderExtensions;
    o.sframe.require_frame_encryption = c.cryptoOptions->sframeRequireFrameEncryption;
    n.crypto_options = o;
  }
  n.turn_logging_id = c.turnLoggingId;
  n.set_audio_rtcp_report_interval_ms(c.rtcpAudioReportIntervalMs);
  n.set_video_rtcp_report_interval_ms(c.rtcpVideoReportIntervalMs);
  n.enable_implicit_rollback = c.enableImplicitRollback;
  n.offer_extmap_allow_mixed = c.offerExtmapAllowMixed;
  if (c.iceCheckIntervalStrongConnectivity) n.ice_check_interval_strong_connectivity = *c.iceCheckIntervalStrongConnectivity;
  if (c.iceCheckIntervalWeakConnectivity) n.ice_check_interval_weak_connectivity = *c.iceCheckIntervalWeakConnectivity;
  if (c.iceUnwritableTimeout) n.ice_unwritable_timeout = *c.iceUnwritableTimeout;
  if (c.iceUnwritableMinChecks) n.ice_unwritable_min_checks = *c.iceUnwritableMinChecks;
  if (c.iceInactiveTimeout) n.ice_inactive_timeout = *c.iceInactiveTimeout;
  return n;
}

// Reads a native configuration back into the wrapper's form, field by field in reverse of
// toNative. Empty native strings and absent native optionals become unset values, so what the
// caller left out is not reported as a deliberate choice.
RTCConfiguration fromNative(const NativeConfig& n) {
  RTCConfiguration c;
  c.enableDscp = n.dscp();
  for (const auto& s : n.servers) {
    RTCIceServer server;
    // libwebrtc servers may carry the older single uri in place of the urls list. The uri is used
    // only when urls is empty: with urls {} and uri "stun:a" the result is {"stun:a"}, while a
    // non-empty urls wins and the uri is ignored.
    server.urlStrings = s.urls.empty() && !s.uri.empty() ? std::vector<std::string>{s.uri} : s.urls;
    if (!s.username.empty()) server.username = s.username;
    if (!s.password.empty()) server.credential = s.password;
    server.tlsCertPolicy = s.tls_cert_policy == PCI::kTlsCertPolicyInsecureNoCheck ? RTCTlsCertPolicy::insecureNoCheck
                                                                                   : RTCTlsCertPolicy::secure;
    if (!s.hostname.empty()) server.hostname = s.hostname;
    server.tlsAlpnProtocols = s.tls_alpn_protocols;
    server.tlsEllipticCurves = s.tls_elliptic_curves;
    c.iceServers.push_back(std::move(server));
  }
  if (!n.certificates.empty()) {
    // Only the first certificate is reported, since RTCConfiguration has room for one. The result
    // includes the private key as PEM text, so a configuration read back this way holds a secret
    // and needs handling as one.
    auto pem = n.certificates.front()->ToPEM();
    c.certificate = RTCCertificate{pem.private_key(), pem.certificate()};
  }
  // The counterpart of the cast in toNative, resting on the same agreement between the two enums'
  // numbers.
  c.iceTransportPolicy = static_cast<RTCIceTransportPolicy>(n.type);
  c.bundlePolicy = fromNative(n.bundle_policy);
  c.rtcpMuxPolicy = n.rtcp_mux_policy == PCI::kRtcpMuxPolicyNegotiate ? RTCRtcpMuxPolicy::negotiate
                                                                      : RTCRtcpMuxPolicy::require;
  c.tcpCandidatePolicy = n.tcp_candidate_policy == PCI::kTcpCandidatePolicyDisabled ? RTCTcpCandidatePolicy::disabled
                                                                                     : RTCTcpCandidatePolicy::enabled;
  c.candidateNetworkPolicy = n.candidate_network_policy == PCI::kCandidateNetworkPolicyLowCost
                                 ? RTCCandidateNetworkPolicy::lowCost
                                 : RTCCandidateNetworkPolicy::all;
  c.prerendererSmoothing = n.prerenderer_smoothing();
  c.continualGatheringPolicy = n.continual_gathering_policy == PCI::GATHER_CONTINUALLY
                                   ? RTCContinualGatheringPolicy::gatherContinually
                                   : RTCContinualGatheringPolicy::gatherOnce;
  c.disableIPV6 = n.disable_ipv6;
  c.disableIPV6OnWiFi = n.disable_ipv6_on_wifi;
  c.maxIPv6Networks = n.max_ipv6_networks;
  c.disableLinkLocalNetworks = n.disable_link_local_networks;
  c.audioJitterBufferMaxPackets = n.audio_jitter_buffer_max_packets;
  c.audioJitterBufferFastAccelerate = n.audio_jitter_buffer_fast_accelerate;
  c.iceConnectionReceivingTimeout = n.ice_connection_receiving_timeout;
  c.iceBackupCandidatePairPingInterval = n.ice_backup_candidate_pair_ping_interval;
  c.iceCandidatePoolSize = n.ice_candidate_pool_size;
  c.shouldPruneTurnPorts = n.turn_port_prune_policy == ::webrtc::PRUNE_BASED_ON_PRIORITY;
  c.shouldPresumeWritableWhenFullyRelayed = n.presume_writable_when_fully_relayed;
  c.shouldSurfaceIceCandidatesOnIceTransportTypeChanged = n.surface_ice_candidates_on_ice_transport_type_changed;
  if (n.ice_check_min_interval) c.iceCheckMinInterval = *n.ice_check_min_interval;
  c.sdpSemantics = n.sdp_semantics == ::webrtc::SdpSemantics::kPlanB_DEPRECATED ? RTCSdpSemantics::planB
                                                                                : RTCSdpSemantics::unifiedPlan;
  c.activeResetSrtpParams = n.active_reset_srtp_params;
  // The native field has three states and this one has two: unset and false both read as false.
  // Passing the result through toNative again therefore turns an unset value into an explicit
  // false.
  c.allowCodecSwitching = n.allow_codec_switching.value_or(false);
  if (n.crypto_options) {
    // Initialised by position with four bools, so their order must follow the member order of
    // RTCCryptoOptions. A reordering there would still compile and silently exchange the settings.
    c.cryptoOptions = RTCCryptoOptions{n.crypto_options->srtp.enable_gcm_crypto_suites,
                                       n.crypto_options->srtp.enable_aes128_sha1_32_crypto_cipher,
                                       n.crypto_options->srtp.enable_encrypted_rtp_header_extensions,
                                       n.crypto_options->sframe.require_frame_encryption};
  }
  c.turnLoggingId = n.turn_logging_id;
  c.rtcpAudioReportIntervalMs = n.audio_rtcp_report_interval_ms();
  c.rtcpVideoReportIntervalMs = n.video_rtcp_report_interval_ms();
  c.enableImplicitRollback = n.enable_implicit_rollback;
  c.offerExtmapAllowMixed = n.offer_extmap_allow_mixed;
  if (n.ice_check_interval_strong_connectivity) c.iceCheckIntervalStrongConnectivity = *n.ice_check_interval_strong_connectivity;
  if (n.ice_check_interval_weak_connectivity) c.iceCheckIntervalWeakConnectivity = *n.ice_check_interval_weak_connectivity;
  if (n.ice_unwritable_timeout) c.iceUnwritableTimeout = *n.ice_unwritable_timeout;
  if (n.ice_unwritable_min_checks) c.iceUnwritableMinChecks = *n.ice_unwritable_min_checks;
  if (n.ice_inactive_timeout) c.iceInactiveTimeout = *n.ice_inactive_timeout;
  return c;
}


// ======================================================================= earlier ICE sessions

namespace {

// libwebrtc's ICE transport keeps every allocator session it has made, one per ICE restart, and
// with them their sockets (a session's UDP socket belongs to the session, not to its ports) and,
// when gathering continually, their ports and their connections to the remote side's earlier
// candidates, which both sides keep alive. A connection resumed again and again held a few more
// sockets after each restart, for its whole life. Once the newest session carries the connection,
// the earlier ones are of no further use: their connections and ports go, and each session is
// replaced by a spent one that keeps only its generation (the transport numbers a new session by
// the count of those before it).

using AllocatorSessions = std::vector<std::unique_ptr<cricket::PortAllocatorSession>>;

// Reaches the transport's list of its allocator sessions, which libwebrtc exposes only to its own
// tests (an explicit instantiation may name a private member).
struct AllocatorSessionsOf {
  using Member = AllocatorSessions cricket::P2PTransportChannel::*;
  // Declared here and defined by the template below. A friend declared only inside a class is
  // found through its argument's type alone, which is why the caller has to pass an
  // AllocatorSessionsOf object.
  friend Member member(AllocatorSessionsOf);
};
// Takes the member pointer as a template argument, so that instantiating the template defines the
// friend function that returns it. The pointer is a compile-time constant and costs nothing at run
// time.
template <AllocatorSessionsOf::Member M>
struct ExposeAllocatorSessions {
  friend AllocatorSessionsOf::Member member(AllocatorSessionsOf) { return M; }
};
// Access checks do not apply to names in an explicit instantiation, which is what lets the private
// field be named here. If a libwebrtc update renames the field or changes its type, this line
// stops compiling instead of failing at run time.
template struct ExposeAllocatorSessions<&cricket::P2PTransportChannel::allocator_sessions_>;

// A session whose ports, connections and sockets are gone: gathers nothing, holds nothing.
class SpentAllocatorSession final : public cricket::PortAllocatorSession {
 public:
  // Takes over the content name, component, ICE credentials and flags of the session it replaces,
  // so the transport still finds the same identity in that slot. The generation is not a
  // constructor argument; the caller sets it separately.
  explicit SpentAllocatorSession(const cricket::PortAllocatorSession& earlier)
      : PortAllocatorSession(earlier.content_name(), earlier.component(), earlier.ice_ufrag(), earlier.ice_pwd(),
                             earlier.flags()) {}
  void SetCandidateFilter(uint32_t) override {}
  void StartGettingPorts() override {}
  void StopGettingPorts() override {}
  // The state answers describe a session that has finished: not gathering, cleared, stopped and
  // with allocation done. The transport therefore has nothing to wait for or to stop, and the
  // calls that start or stop gathering can be empty.
  bool IsGettingPorts() override { return false; }
  void ClearGettingPorts() override {}
  bool IsCleared() const override { return true; }
  bool IsStopped() const override { return true; }
  // Ports and candidates are empty lists, so no port that has been destroyed can be reached
  // through this session.
  std::vector<cricket::PortInterface*> ReadyPorts() const override { return {}; }
  std::vector<cricket::Candidate> ReadyCandidates() const override { return {}; }
  bool CandidatesAllocationDone() const override { return true; }
};

// On the network thread. Nothing is done while the selected pair is not the newest session's.
void releaseEarlierIceSessions(cricket::P2PTransportChannel& channel) {
  // A reference to the transport's own vector, so the replacements at the end take effect in the
  // transport itself.
  auto& sessions = channel.*member(AllocatorSessionsOf{});
  // One session means there has been no restart, so nothing earlier exists to release.
  if (sessions.size() < 2) return;
  const cricket::Connection* selected = channel.selected_connection();
  const uint32_t current = sessions.back()->generation();
  // Right after a restart the old session may still carry the traffic while the new one is being
  // checked. With generations 0 and 1 and the selected pair on 0, nothing happens; once a pair of
  // generation 1 is selected, the next call releases generation 0. With no selected pair there is
  // no sign yet that the new session works.
  if (!selected || selected->local_candidate().generation() != current) return;
  std::vector<cricket::Port*> earlier;
  // Pruned ports have left the active list but still belong to the transport, so both lists are
  // searched. The ports are gathered first and destroyed afterwards, because destroying a port
  // removes it from the very list being walked.
  for (const auto* list : {&channel.ports(), &channel.pruned_ports()}) {
    for (cricket::PortInterface* port : *list) {
      // generation() and Destroy() are used through the concrete class, so the ports in this
      // transport must be cricket::Port objects, as those made by libwebrtc's own allocator are.
      auto* native = static_cast<cricket::Port*>(port);
      if (native->generation() != current) earlier.push_back(native);
    }
  }
  for (cricket::Port* port : earlier) {
    std::vector<cricket::Connection*> connections;
    // Copied out for the same reason as the ports: Destroy() takes the connection out of the
    // port's map, which would invalidate the iterator of a loop running over it.
    for (const auto& [address, connection] : port->connections()) connections.push_back(connection);
    // Connections go before their port, so none is left referring to a port that no longer exists.
    for (cricket::Connection* connection : connections) connection->Destroy();
    port->Destroy();  // the transport and the session forget it
  }
  // Stops before the last element, which is the session in use. Slots are replaced, not erased, to
  // keep the count: with generations 0, 1 and 2, slots 0 and 1 become spent sessions and the next
  // restart still gets number 3. Erasing them would give it number 1 and confuse it with an older
  // generation. Running this again only swaps one spent session for another.
  for (size_t i = 0; i + 1 < sessions.size(); ++i) {
    // Read before the slot is overwritten, since the assignment further down destroys the session
    // it comes from.
    const uint32_t generation = sessions[i]->generation();
    auto spent = std::make_unique<SpentAllocatorSession>(*sessions[i]);
    spent->set_generation(generation);
    sessions[i] = std::move(spent);  // the earlier session goes, with its sockets
  }
}

}  // namespace

// Finds the connection's ICE transports and hands each to the overload above on the network
// thread, where they live. It returns once the task is posted, so the sockets are freed a little
// later. Without a network thread or a native connection, or after closing, it does nothing.
void releaseEarlierIceSessions(RTCPeerConnection::Impl& impl) {
  if (!impl.networkThread || !impl.pc || impl.closed) return;
  using IceTransports = std::vector<rtc::scoped_refptr<::webrtc::IceTransportInterface>>;
  auto add = [](IceTransports& transports, const rtc::scoped_refptr<::webrtc::DtlsTransportInterface>& dtls) {
    if (!dtls) return;
    auto ice = dtls->ice_transport();
    // With bundling, many senders and receivers share one transport, so duplicates are dropped: a
    // bundled audio and video transceiver give four lookups but one entry.
    if (ice && std::find(transports.begin(), transports.end(), ice) == transports.end()) transports.push_back(ice);
  };
  // The transports in use: each sender's and receiver's, and the data channels' (whose transport
  // is read on the network thread).
  IceTransports transports;
  for (const auto& transceiver : impl.pc->GetTransceivers()) {
    add(transports, transceiver->sender()->dtls_transport());
    add(transports, transceiver->receiver()->dtls_transport());
  }
  auto sctp = impl.pc->GetSctpTransport();
  // With neither media nor a data channel transport there is nothing to release, and no task is
  // posted.
  if (transports.empty() && !sctp) return;
  // The task owns references to the transports and to the SCTP transport, so they outlive the wait
  // in the queue even if the connection is closed meanwhile. It is mutable because the data
  // channels' transport is still added to the list inside it.
  impl.networkThread->PostTask([transports = std::move(transports), sctp = std::move(sctp), add]() mutable {
    // When data channels are bundled with media, their transport is already in the list and add
    // leaves it out.
    if (sctp) add(transports, sctp->dtls_transport());
    for (const auto& ice : transports) {
      // The peer connection's ICE transports are libwebrtc's own P2PTransportChannel (no ICE
      // transport factory of ours is given to it).
      if (auto* internal = ice->internal()) releaseEarlierIceSessions(*static_cast<cricket::P2PTransportChannel*>(internal));
    }
  });
}

// ======================================================================= observers

namespace {

// Renders the candidate as its SDP line and keeps the m-line index and mid beside it, since the
// line alone does not say which media section it belongs to. An empty mid becomes unset;
// addIceCandidate does the reverse and passes "" for an unset one.
RTCIceCandidate fromNative(const ::webrtc::IceCandidateInterface& candidate) {
  std::string line;
  candidate.ToString(&line);
  RTCIceCandidate c(line, candidate.sdp_mline_index(),
                    candidate.sdp_mid().empty() ? std::nullopt : std::optional<std::string>(candidate.sdp_mid()));
  if (!candidate.server_url().empty()) c.serverUrl = candidate.server_url();
  return c;
}

// Copies the description out as text, so the result does not depend on the life of the native
// object. A null pointer, meaning no description has been set, gives nullopt.
std::optional<RTCSessionDescription> fromNative(const ::webrtc::SessionDescriptionInterface* desc) {
  if (!desc) return std::nullopt;
  std::string sdp;
  desc->ToString(&sdp);
  return RTCSessionDescription(static_cast<RTCSdpType>(desc->GetType()), std::move(sdp));
}

// Parses the SDP text; a failure becomes an RTCError naming the line libwebrtc rejected.
std::unique_ptr<::webrtc::SessionDescriptionInterface> parse(const RTCSessionDescription& d, std::exception_ptr& error) {
  ::webrtc::SdpParseError parseError;
  // The type is cast by number, so RTCSdpType and libwebrtc's SdpType must agree in value. On
  // failure the result is null and error is filled; on success error is left untouched, so callers
  // test the returned pointer.
  auto desc = ::webrtc::CreateSessionDescription(static_cast<::webrtc::SdpType>(d.type), d.sdp, &parseError);
  if (!desc) {
    error = RTCError::make("SYNTAX_ERROR", "failed to parse session description: " + parseError.description +
                                               (parseError.line.empty() ? "" : " (line: " + parseError.line + ")"));
  }
  return desc;
}

// Turns libwebrtc's two outcomes into one handler call: a description with a null error, or
// nullopt with an error. An empty handler is allowed and the outcome is then dropped.
class CreateDescriptionObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateDescriptionObserver(RTCPeerConnection::SessionDescriptionHandler handler) : handler_(std::move(handler)) {}
  void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
    // libwebrtc hands over ownership of the raw pointer here. Without this unique_ptr the
    // description would leak, also when there is no handler.
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
    if (handler_) handler_(fromNative(owned.get()), nullptr);
  }
  void OnFailure(::webrtc::RTCError error) override {
    if (handler_) handler_(std::nullopt, toException(error));
  }

 private:
  RTCPeerConnection::SessionDescriptionHandler handler_;
};

// Serves both the local and the remote call, whose observer interfaces differ only in the method
// name. Both end in finish, which passes every outcome, success included, through toException.
class SetDescriptionObserver : public ::webrtc::SetLocalDescriptionObserverInterface,
                               public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetDescriptionObserver(RTCPeerConnection::CompletionHandler handler) : handler_(std::move(handler)) {}
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { finish(error); }
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { finish(error); }

 private:
  void finish(const ::webrtc::RTCError& error) {
    if (handler_) handler_(toException(error));
  }
  RTCPeerConnection::CompletionHandler handler_;
};

// Copies the native reports into plain strings during the callback, because the report objects
// belong to libwebrtc's collector and must not be kept after it returns.
class LegacyStatsObserver : public ::webrtc::StatsObserver {
 public:
  explicit LegacyStatsObserver(RTCPeerConnection::StatsHandler handler) : handler_(std::move(handler)) {}
  void OnComplete(const ::webrtc::StatsReports& reports) override {
    std::vector<RTCLegacyStatsReport> result;
    result.reserve(reports.size());
    for (const auto* report : reports) {
      RTCLegacyStatsReport r;
      r.timestamp = report->timestamp();
      r.type = report->TypeToString();
      r.reportId = report->id()->ToString();
      // Keyed by display name and stored as text whatever the native value type is. If two values
      // in one report had the same display name, the later one would replace the earlier.
      for (const auto& [name, value] : report->values()) r.values[value->display_name()] = value->ToString();
      result.push_back(std::move(r));
    }
    if (handler_) handler_(std::move(result));
  }

 private:
  RTCPeerConnection::StatsHandler handler_;
};

}  // namespace

// Registered with libwebrtc for the life of the native peer connection; forwards every event
// to the delegate while the RTCPeerConnection object exists and is not closed.
class PeerConnectionObserverAdapter : public ::webrtc::PeerConnectionObserver {
 public:
  explicit PeerConnectionObserverAdapter(std::weak_ptr<RTCPeerConnectionDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  // Called after creation, because the wrapper does not exist while libwebrtc is making the
  // connection; events that come before are dropped, as owner_ cannot be locked. The reference is
  // weak because the wrapper owns this adapter through its Impl, and a strong one would keep both
  // alive for good.
  void setOwner(std::weak_ptr<RTCPeerConnection> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  void setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<RTCPeerConnectionDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }
  // One-way: nothing sets the flag back. It stops later events but does not wait for one that is
  // already past the check, so a delegate call running on another thread may still finish after
  // this returns.
  void detach() {
    std::lock_guard lock(mutex_);
    detached_ = true;
  }

  void OnSignalingChange(PCI::SignalingState state) override {
    // This and the other state events cast the native enum by number, so the wrapper's enums must
    // keep libwebrtc's values. The lambda can capture by reference because with() runs it before
    // returning.
    with([&](auto& pc, auto& d) { d->peerConnectionDidChangeSignalingState(pc, static_cast<RTCSignalingState>(state)); });
  }
  void OnAddStream(rtc::scoped_refptr<::webrtc::MediaStreamInterface> stream) override {
    // The wrapper object is made inside the lambda, so nothing is wrapped when no delegate is
    // there to receive it. The same holds for the channel, receiver and transceiver events.
    with([&](auto& pc, auto& d) { d->peerConnectionDidAddStream(pc, wrapStream(stream)); });
  }
  void OnRemoveStream(rtc::scoped_refptr<::webrtc::MediaStreamInterface> stream) override {
    with([&](auto& pc, auto& d) { d->peerConnectionDidRemoveStream(pc, wrapStream(stream)); });
  }
  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
    with([&](auto& pc, auto& d) { d->peerConnectionDidOpenDataChannel(pc, wrapDataChannel(channel)); });
  }
  void OnRenegotiationNeeded() override {
    with([&](auto& pc, auto& d) { d->peerConnectionShouldNegotiate(pc); });
  }
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent&) override {
    // The pair in use changed: after an ICE restart, to one of the new session's.
    std::shared_ptr<RTCPeerConnection> owner;
    {
      // Does not go through with(), since this work is needed whether or not a delegate is set.
      // The lock is let go before the call, and the strong reference keeps the Impl alive while
      // its transports are collected.
      std::lock_guard lock(mutex_);
      if (detached_) return;
      owner = owner_.lock();
    }
    if (owner) releaseEarlierIceSessions(owner->impl());
  }
  void OnIceConnectionChange(PCI::IceConnectionState state) override {
    with([&](auto& pc, auto& d) {
      d->peerConnectionDidChangeIceConnectionState(pc, static_cast<RTCIceConnectionState>(state));
    });
  }
  void OnConnectionChange(PCI::PeerConnectionState state) override {
    with([&](auto& pc, auto& d) {
      d->peerConnectionDidChangeConnectionState(pc, static_cast<RTCPeerConnectionState>(state));
    });
  }
  void OnIceGatheringChange(PCI::IceGatheringState state) override {
    with([&](auto& pc, auto& d) {
      d->peerConnectionDidChangeIceGatheringState(pc, static_cast<RTCIceGatheringState>(state));
    });
  }
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override {
    // The candidate is only lent for the duration of the callback, so its text is copied out
    // before it is passed on.
    if (!candidate) return;
    RTCIceCandidate c = fromNative(*candidate);
    with([&](auto& pc, auto& d) { d->peerConnectionDidGenerateIceCandidate(pc, c); });
  }
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override {
    std::vector<RTCIceCandidate> removed;
    for (const auto& c : candidates) removed.emplace_back(c.ToString(), 0, std::nullopt);
    with([&](auto& pc, auto& d) { d->peerConnectionDidRemoveIceCandidates(pc, removed); });
  }
  void OnAddTrack(rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<::webrtc::MediaStreamInterface>>& streams) override {
    with([&](auto& pc, auto& d) {
      std::vector<std::shared_ptr<RTCMediaStream>> wrapped;
      for (const auto& s : streams) wrapped.push_back(wrapStream(s));
      d->peerConnectionDidAddReceiver(pc, wrapReceiver(receiver), wrapped);
    });
  }
  void OnRemoveTrack(rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver) override {
    with([&](auto& pc, auto& d) { d->peerConnectionDidRemoveReceiver(pc, wrapReceiver(receiver)); });
  }
  void OnTrack(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) override {
    with([&](auto& pc, auto& d) { d->peerConnectionDidStartReceiving(pc, wrapTransceiver(transceiver)); });
  }

 private:
  // The common path of the events that go to the delegate. Both strong references are taken under
  // the lock and used after it is released. The delegate may therefore call back into setDelegate
  // or close, which take the same non-recursive mutex, without a deadlock, and neither object can
  // vanish during the call.
  template <class F>
  void with(F&& f) {
    std::shared_ptr<RTCPeerConnection> pc;
    std::shared_ptr<RTCPeerConnectionDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      if (detached_) return;
      pc = owner_.lock();
      delegate = delegate_.lock();
    }
    if (pc && delegate) f(pc, delegate);
    // `this` may be gone now if the callback released the last reference to the connection.
  }

  // Guards the three fields below it: events arrive on libwebrtc's signaling thread while
  // setDelegate and close may come from others.
  mutable std::mutex mutex_;
  std::weak_ptr<RTCPeerConnection> owner_;
  std::weak_ptr<RTCPeerConnectionDelegate> delegate_;
  bool detached_ = false;
};

// ======================================================================= peer connection

RTCPeerConnection::Impl::~Impl() {
  // Comes first, so that the state changes caused by Close() do not reach the delegate of an
  // object being destroyed. The observer can exist without a connection, when creation failed.
  if (observer) observer->detach();
  // The exchange makes sure Close() runs once between this destructor and close(): whoever finds
  // false does it. The null check is for a creation that failed.
  if (pc && !closed.exchange(true)) pc->Close();
  if (signalingThread && signalingThread->IsCurrent()) {
    // Released from inside one of libwebrtc's callbacks: free the observer and the connection
    // once that callback has returned.
    signalingThread->PostTask([pc = std::move(pc), observer = std::move(observer)]() mutable {
      pc = nullptr;
      observer.reset();
    });
    return;
  }
  // On another thread the release can happen at once, in the same order: first the connection,
  // then the observer it points to.
  pc = nullptr;
  observer.reset();
}

namespace {

// The process's field trials, with the connection's own playout delays: every received video
// frame taken as carrying a playout delay of zero (the receiver then decodes a frame as soon as it
// is complete), and every sent one marked with it (its receivers then show it as soon as it is
// decoded). A connection made with neither is not touched.
class PlayoutDelayTrials final : public ::webrtc::FieldTrialsView {
 public:
  PlayoutDelayTrials(bool decodeWithout, bool sendWithout) : decodeWithout_(decodeWithout), sendWithout_(sendWithout) {}
  // Answers the two playout delay keys only when their flag is set and passes every other key to
  // the process-wide trials. With decodeWithout true and sendWithout false,
  // "WebRTC-ForcePlayoutDelay" gives "min_ms:0,max_ms:0" while "WebRTC-ForceSendPlayoutDelay"
  // gives whatever the process has set for it.
  std::string Lookup(absl::string_view key) const override {
    if (decodeWithout_ && key == "WebRTC-ForcePlayoutDelay") return "min_ms:0,max_ms:0";
    if (sendWithout_ && key == "WebRTC-ForceSendPlayoutDelay") return "min_ms:0,max_ms:0";
    return ::webrtc::field_trial::FindFullName(std::string(key));
  }

 private:
  const bool decodeWithout_;
  const bool sendWithout_;
};

}  // namespace

// Builds the Impl first, because libwebrtc wants the observer at creation, and wraps it only when
// creation has succeeded. Returns null on failure, in which case the Impl's destructor cleans up
// without a native connection.
std::shared_ptr<RTCPeerConnection> createPeerConnection(::webrtc::PeerConnectionFactoryInterface& factory,
                                                        rtc::Thread* signalingThread, rtc::Thread* networkThread,
                                                        const RTCConfiguration& configuration,
                                                        const RTCMediaConstraints& constraints,
                                                        std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  auto impl = std::make_unique<RTCPeerConnection::Impl>();
  impl->signalingThread = signalingThread;
  impl->networkThread = networkThread;
  impl->observer = std::make_unique<PeerConnectionObserverAdapter>(std::move(delegate));
  auto native = toNative(configuration);
  // Constraints are applied on top of the converted configuration, so a constraint that names one
  // of its settings overrides the value from RTCConfiguration.
  auto nativeConstraints = toNativeConstraints(constraints);
  ::webrtc::CopyConstraintsIntoRtcConfiguration(&nativeConstraints, &native);
  ::webrtc::PeerConnectionDependencies deps(impl->observer.get());
  // Without either flag deps.trials stays null and libwebrtc uses its usual trials. The trials are
  // given to the connection at creation and are fixed from then on.
  if (configuration.decodeWithoutPlayoutDelay || configuration.sendWithoutPlayoutDelay) {
    deps.trials = std::make_unique<PlayoutDelayTrials>(configuration.decodeWithoutPlayoutDelay,
                                                       configuration.sendWithoutPlayoutDelay);
  }
  // Remembered here because the native configuration has no place for the two flags;
  // configuration() reads them from the Impl.
  impl->decodeWithoutPlayoutDelay = configuration.decodeWithoutPlayoutDelay;
  impl->sendWithoutPlayoutDelay = configuration.sendWithoutPlayoutDelay;
  auto result = factory.CreatePeerConnectionOrError(native, std::move(deps));
  if (!result.ok()) return nullptr;
  impl->pc = result.MoveValue();
  // Taken before the Impl is moved into the wrapper, after which the local impl is empty. The
  // pointer stays valid since moving the unique_ptr does not move the object.
  auto* observer = impl->observer.get();
  auto wrapper = std::make_shared<RTCPeerConnection>(std::move(impl));
  observer->setOwner(wrapper);
  return wrapper;
}

RTCPeerConnection::RTCPeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCPeerConnection::~RTCPeerConnection() = default;

// Gives a strong reference, or null when no delegate was set or it has been destroyed. The
// connection does not keep its delegate alive.
std::shared_ptr<RTCPeerConnectionDelegate> RTCPeerConnection::delegate() const { return impl_->observer->delegate(); }
void RTCPeerConnection::setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  impl_->observer->setDelegate(std::move(delegate));
}

RTCConfiguration RTCPeerConnection::configuration() const {
  // Asks the native connection for its present settings, so the result includes what the
  // constraints changed and what later setConfiguration calls applied.
  auto c = fromNative(impl_->pc->GetConfiguration());
  c.decodeWithoutPlayoutDelay = impl_->decodeWithoutPlayoutDelay;
  c.sendWithoutPlayoutDelay = impl_->sendWithoutPlayoutDelay;
  return c;
}
// Replaces the configuration as a whole: a field left at its default is sent as that default, so a
// partial change starts from configuration(). The playout delay flags in the argument have no
// effect, as they were settled at creation. libwebrtc refuses changes it does not allow on a live
// connection, and the refusal comes back as the exception.
std::exception_ptr RTCPeerConnection::setConfiguration(const RTCConfiguration& configuration) {
  return toException(impl_->pc->SetConfiguration(toNative(configuration)));
}
std::exception_ptr RTCPeerConnection::setBitrate(std::optional<int> minBitrateBps, std::optional<int> startBitrateBps,
                                                 std::optional<int> maxBitrateBps) {
  ::webrtc::BitrateSettings settings;
  // An unset argument leaves the native field absent, which is different from a limit of zero.
  // libwebrtc checks the values against each other: a minimum of 500000 with a maximum of 300000
  // comes back as an error.
  if (minBitrateBps) settings.min_bitrate_bps = *minBitrateBps;
  if (startBitrateBps) settings.start_bitrate_bps = *startBitrateBps;
  if (maxBitrateBps) settings.max_bitrate_bps = *maxBitrateBps;
  return toException(impl_->pc->SetBitrate(settings));
}

RTCSignalingState RTCPeerConnection::signalingState() const {
  return static_cast<RTCSignalingState>(impl_->pc->signaling_state());
}
RTCPeerConnectionState RTCPeerConnection::connectionState() const {
  return static_cast<RTCPeerConnectionState>(impl_->pc->peer_connection_state());
}
RTCIceConnectionState RTCPeerConnection::iceConnectionState() const {
  return static_cast<RTCIceConnectionState>(impl_->pc->ice_connection_state());
}
RTCIceGatheringState RTCPeerConnection::iceGatheringState() const {
  return static_cast<RTCIceGatheringState>(impl_->pc->ice_gathering_state());
}
std::optional<RTCSessionDescription> RTCPeerConnection::localDescription() const {
  std::optional<RTCSessionDescription> result;
  // local_description() returns a pointer to an object that the connection owns and may replace on
  // the signaling thread. Converting it to text on that thread keeps it from being freed halfway.
  // The caller waits meanwhile, so it must not hold a lock that a delegate callback on the
  // signaling thread needs.
  impl_->signalingThread->BlockingCall([&] { result = fromNative(impl_->pc->local_description()); });
  return result;
}
std::optional<RTCSessionDescription> RTCPeerConnection::remoteDescription() const {
  std::optional<RTCSessionDescription> result;
  impl_->signalingThread->BlockingCall([&] { result = fromNative(impl_->pc->remote_description()); });
  return result;
}

namespace {
// Starts from libwebrtc's default options, so a constraint that is not given leaves its option at
// the default. Shared by offer and answer.
PCI::RTCOfferAnswerOptions offerAnswerOptions(const RTCMediaConstraints& constraints) {
  PCI::RTCOfferAnswerOptions options;
  auto native = toNativeConstraints(constraints);
  ::webrtc::CopyConstraintsIntoOfferAnswerOptions(&native, &options);
  return options;
}
}  // namespace

void RTCPeerConnection::offer(const RTCMediaConstraints& constraints, SessionDescriptionHandler completionHandler) {
  // The observer is reference counted: libwebrtc takes its own reference for the asynchronous
  // work, so the local one may go when this method returns. The result only reaches the handler;
  // it takes effect once the caller passes it to setLocalDescription.
  auto observer = rtc::make_ref_counted<CreateDescriptionObserver>(std::move(completionHandler));
  impl_->pc->CreateOffer(observer.get(), offerAnswerOptions(constraints));
}

void RTCPeerConnection::answer(const RTCMediaConstraints& constraints, SessionDescriptionHandler completionHandler) {
  auto observer = rtc::make_ref_counted<CreateDescriptionObserver>(std::move(completionHandler));
  impl_->pc->CreateAnswer(observer.get(), offerAnswerOptions(constraints));
}

void RTCPeerConnection::setLocalDescription(const RTCSessionDescription& sdp, CompletionHandler completionHandler) {
  std::exception_ptr error;
  auto desc = parse(sdp, error);
  if (!desc) {
    // A text that cannot be parsed is reported at once, on the caller's thread and before this
    // method returns, whereas other outcomes come through libwebrtc's observer. The handler has to
    // cope with both.
    if (completionHandler) completionHandler(error);
    return;
  }
  impl_->pc->SetLocalDescription(std::move(desc),
                                 rtc::make_ref_counted<SetDescriptionObserver>(std::move(completionHandler)));
}

void RTCPeerConnection::setRemoteDescription(const RTCSessionDescription& sdp, CompletionHandler completionHandler) {
  std::exception_ptr error;
  auto desc = parse(sdp, error);
  if (!desc) {
    if (completionHandler) completionHandler(error);
    return;
  }
  // A remote description may end tracks (a participant left): what their streams freed is given
  // back once it is applied.
  auto applied = [completionHandler = std::move(completionHandler)](std::exception_ptr error) {
    releaseFreedMemorySoon();
    if (completionHandler) completionHandler(error);
  };
  impl_->pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetDescriptionObserver>(std::move(applied)));
}

void RTCPeerConnection::addIceCandidate(const RTCIceCandidate& candidate, CompletionHandler completionHandler) {
  ::webrtc::SdpParseError parseError;
  // The mid may be unset as long as the m-line index identifies the media section; an unset mid is
  // passed as "". The error text names the reason only, without the rejected line.
  std::unique_ptr<::webrtc::IceCandidateInterface> native(
      ::webrtc::CreateIceCandidate(candidate.sdpMid.value_or(""), candidate.sdpMLineIndex, candidate.sdp, &parseError));
  if (!native) {
    if (completionHandler) {
      completionHandler(RTCError::make("SYNTAX_ERROR", "failed to parse ICE candidate: " + parseError.description));
    }
    return;
  }
  // Ownership of the parsed candidate passes to libwebrtc, and the handler moves into the callback
  // that it runs when the candidate has been processed.
  impl_->pc->AddIceCandidate(std::move(native), [handler = std::move(completionHandler)](::webrtc::RTCError error) {
    if (handler) handler(toException(error));
  });
}

void RTCPeerConnection::removeIceCandidates(const std::vector<RTCIceCandidate>& candidates) {
  std::vector<cricket::Candidate> native;
  for (const auto& c : candidates) {
    ::webrtc::SdpParseError parseError;
    std::unique_ptr<::webrtc::IceCandidateInterface> parsed(
        ::webrtc::CreateIceCandidate(c.sdpMid.value_or(""), c.sdpMLineIndex, c.sdp, &parseError));
    // A candidate that does not parse is skipped and the others are still removed: of three with
    // one malformed, two go on. The caller gets no report of it, and when none is left the native
    // call is not made.
    if (parsed) native.push_back(parsed->candidate());
  }
  if (!native.empty()) impl_->pc->RemoveIceCandidates(native);
}

// Makes the next offer carry new ICE credentials; the offer and answer exchange that follows
// remains the caller's to run. Each restart adds an allocator session to the transport, which
// releaseEarlierIceSessions clears once a pair of the newest session is selected.
void RTCPeerConnection::restartIce() { impl_->pc->RestartIce(); }

namespace {
::webrtc::RtpTransceiverInit toNative(const RTCRtpTransceiverInit& init) {
  ::webrtc::RtpTransceiverInit n;
  // The qualified name selects the conversions declared in the namespace itself; unqualified, the
  // name would first be found as this very function.
  n.direction = platform::webrtc::toNative(init.direction);
  n.stream_ids = init.streamIds;
  // With no encodings given the native list stays empty, which leaves the choice of a default
  // encoding to libwebrtc.
  for (const auto& e : init.sendEncodings) n.send_encodings.push_back(platform::webrtc::toNative(e));
  return n;
}
}  // namespace

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::addTransceiver(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                                     const RTCRtpTransceiverInit& init) {
  if (!track || impl_->closed) return nullptr;
  // Checked after the arguments and the closed state, so a call that would have failed anyway does
  // not use up a refusal. To the caller a refusal looks like any other failure: null. The overload
  // taking a media type does not consult the counter.
  if (takeRefusal(RefusedOperation::addTransceiver)) return nullptr;
  auto result = impl_->pc->AddTransceiver(track->impl().track, toNative(init));
  if (!result.ok()) return nullptr;
  return wrapTransceiver(result.MoveValue());
}

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::addTransceiver(RTCRtpMediaType mediaType,
                                                                     const RTCRtpTransceiverInit& init) {
  if (impl_->closed) return nullptr;
  cricket::MediaType type;
  switch (mediaType) {
    case RTCRtpMediaType::audio: type = cricket::MEDIA_TYPE_AUDIO; break;
    case RTCRtpMediaType::video: type = cricket::MEDIA_TYPE_VIDEO; break;
    // Media types other than audio and video have no transceiver here and give null before
    // libwebrtc is asked.
    default: return nullptr;
  }
  auto result = impl_->pc->AddTransceiver(type, toNative(init));
  if (!result.ok()) return nullptr;
  return wrapTransceiver(result.MoveValue());
}

std::shared_ptr<RTCRtpSender> RTCPeerConnection::addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                          const std::vector<std::string>& streamIds) {
  if (!track || impl_->closed) return nullptr;
  auto result = impl_->pc->AddTrack(track->impl().track, streamIds);
  if (!result.ok()) return nullptr;
  return wrapSender(result.MoveValue());
}

bool RTCPeerConnection::removeTrack(const std::shared_ptr<RTCRtpSender>& sender) {
  if (!sender) return false;
  // A null sender returns before this, so it does not use up a refusal either.
  if (takeRefusal(RefusedOperation::removeTrack)) return false;
  return impl_->pc->RemoveTrackOrError(sender->impl().sender).ok();
}

// Makes the next count calls of the operation fail without reaching libwebrtc. The count replaces
// what was left instead of adding to it: after refuseNext(addTransceiver, 2) two calls that add a
// track return null and the third goes through. Zero or a negative count switches it off, as -3 is
// stored as 0.
void RTCPeerConnection::refuseNext(RefusedOperation operation, int count) {
  auto& counter = operation == RefusedOperation::addTransceiver ? refuseAddTransceiver_ : refuseRemoveTrack_;
  counter.store(std::max(0, count));
}

// Takes one refusal if there is one and says whether it did. Several threads may call it at once.
bool RTCPeerConnection::takeRefusal(RefusedOperation operation) {
  auto& counter = operation == RefusedOperation::addTransceiver ? refuseAddTransceiver_ : refuseRemoveTrack_;
  int left = counter.load();
  while (left > 0) {
    // On failure compare_exchange_weak loads the current value into left, and the loop tests it
    // again before retrying, so the counter cannot fall below zero. With one refusal left and two
    // threads, one changes 1 to 0 and gets true; the other then sees 0 and gets false. A spurious
    // failure just goes round once more.
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// A snapshot: the vector does not follow later changes to the connection. receivers() and
// transceivers() work the same way.
std::vector<std::shared_ptr<RTCRtpSender>> RTCPeerConnection::senders() const {
  std::vector<std::shared_ptr<RTCRtpSender>> result;
  for (auto& s : impl_->pc->GetSenders()) result.push_back(wrapSender(s));
  return result;
}
std::vector<std::shared_ptr<RTCRtpReceiver>> RTCPeerConnection::receivers() const {
  std::vector<std::shared_ptr<RTCRtpReceiver>> result;
  for (auto& r : impl_->pc->GetReceivers()) result.push_back(wrapReceiver(r));
  return result;
}
std::vector<std::shared_ptr<RTCRtpTransceiver>> RTCPeerConnection::transceivers() const {
  std::vector<std::shared_ptr<RTCRtpTransceiver>> result;
  for (auto& t : impl_->pc->GetTransceivers()) result.push_back(wrapTransceiver(t));
  return result;
}

std::shared_ptr<RTCDataChannel> RTCPeerConnection::dataChannel(const std::string& label,
                                                               const RTCDataChannelConfiguration& configuration) {
  if (impl_->closed) return nullptr;
  ::webrtc::DataChannelInit init;
  init.ordered = configuration.isOrdered;
  // A negative value means no limit was chosen, and the native field is then left unset. Zero is a
  // real limit: maxRetransmits 0 sends each message once, while -1 leaves the channel reliable.
  if (configuration.maxPacketLifeTime >= 0) init.maxRetransmitTime = configuration.maxPacketLifeTime;
  if (configuration.maxRetransmits >= 0) init.maxRetransmits = configuration.maxRetransmits;
  init.negotiated = configuration.isNegotiated;
  // For a channel that is not negotiated by the application, an id of -1 lets libwebrtc assign
  // one. A negotiated channel needs the same explicit id on both sides.
  init.id = configuration.channelId;
  init.protocol = configuration.protocol;
  auto result = impl_->pc->CreateDataChannelOrError(label, &init);
  if (!result.ok()) return nullptr;
  return wrapDataChannel(result.MoveValue());
}

void RTCPeerConnection::stats(const std::shared_ptr<RTCMediaStreamTrack>& track, RTCStatsOutputLevel level,
                              StatsHandler completionHandler) {
  auto observer = rtc::make_ref_counted<LegacyStatsObserver>(std::move(completionHandler));
  auto nativeLevel = level == RTCStatsOutputLevel::debug ? PCI::kStatsOutputLevelDebug : PCI::kStatsOutputLevelStandard;
  // A null track asks for the reports of the whole connection. When GetStats returns false,
  // libwebrtc will not call the observer, so it is called here directly and the handler still gets
  // its answer, on the caller's thread.
  if (!impl_->pc->GetStats(observer.get(), track ? track->impl().track.get() : nullptr, nativeLevel)) {
    // Refused (closed connection or unknown track): answer with no reports.
    observer->OnComplete({});
  }
}

void RTCPeerConnection::close() {
  // Only the first call goes on, even with several threads closing at once. The flag is raised
  // before the native close, so methods that test it already turn new calls away while Close() is
  // running.
  if (impl_->closed.exchange(true)) return;
  // Detached before Close(), so the delegate is not told of the state changes that closing causes;
  // code that waits for a closed state has to react to its own call instead.
  impl_->observer->detach();
  impl_->pc->Close();
  releaseFreedMemorySoon();
}

}  // namespace platform::webrtc
