/*
 * Creates WebRTC objects through one peer connection factory, which is built by whichever call
 * needs it first. That first call also starts the log bridge and initializes SSL, and it fixes the
 * voice processing choice, so the bypass flag has to be set earlier. The codec factories handed to
 * it pass their lists through one H.264 rewrite. Encoding parameters are plain values, filled in
 * on the caller's thread after construction on the queue.
 */
#include "Pelorix/Extensions/WebRTCFactory.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "Pelorix/Extensions/IceCandidate.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Extensions/WebRTCLogBridge.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"

namespace pelorix::sdk {

using namespace platform::webrtc;

namespace {
// A function-local static is ready even if another static initializer asks for it. It is atomic
// because the setter may run on one thread while the queue reads the flag to build the factory.
std::atomic<bool>& bypassFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

bool WebRTCFactory::bypassVoiceProcessing() { return bypassFlag(); }
void WebRTCFactory::setBypassVoiceProcessing(bool value) { bypassFlag() = value; }

const std::optional<RTCVideoCodecInfo>& WebRTCFactory::h264BaselineLevel5CodecInfo() {
  // The outcome is computed once and kept, failure included, so a failed attempt is neither
  // retried nor logged again.
  static const std::optional<RTCVideoCodecInfo> info = []() -> std::optional<RTCVideoCodecInfo> {
    // 50 is H.264 level 5.0 in the codec's own notation, the level times ten.
    auto profileLevelId = RTCH264ProfileLevelId(RTCH264Profile::constrainedBaseline, 50).hexString();
    if (!profileLevelId) {
      logFor<WebRTCFactory>("failed to generate profileLevelId", LogLevel::error);
      return std::nullopt;
    }
    return RTCVideoCodecInfo(kRTCVideoCodecH264Name, {{"profile-level-id", *profileLevelId},
                                                      {"level-asymmetry-allowed", "1"},
                                                      {"packetization-mode", "1"}});
  }();
  return info;
}

std::vector<RTCVideoCodecInfo> rewriteCodecsIfNeeded(const std::vector<RTCVideoCodecInfo>& codecs) {
  const auto& h264 = WebRTCFactory::h264BaselineLevel5CodecInfo();
  std::vector<RTCVideoCodecInfo> result;
  result.reserve(codecs.size());
  // Entries are replaced one for one and not merged: H.264, VP8, H.264 stays three entries long,
  // with the first and last now identical.
  for (const auto& codec : codecs) {
    // Without a level-5 description the framework's own H.264 entries stay.
    result.push_back(codec.name == kRTCVideoCodecH264Name && h264 ? *h264 : codec);
  }
  return result;
}

std::vector<RTCVideoCodecInfo> VideoEncoderFactory::supportedCodecs() const {
  // The base class is named explicitly, since a plain call would come back to this override and
  // recurse forever.
  return rewriteCodecsIfNeeded(RTCDefaultVideoEncoderFactory::supportedCodecs());
}
std::vector<RTCVideoCodecInfo> VideoDecoderFactory::supportedCodecs() const {
  return rewriteCodecsIfNeeded(RTCDefaultVideoDecoderFactory::supportedCodecs());
}
std::vector<RTCVideoCodecInfo> VideoEncoderFactorySimulcast::supportedCodecs() const {
  // Rewriting an already rewritten list changes nothing, so it does not matter whether the wrapped
  // encoder factories did it before.
  return rewriteCodecsIfNeeded(RTCVideoEncoderFactorySimulcast::supportedCodecs());
}

namespace {
// Made on the WebRTC queue inside the first synchronous block that needs it.
RTCPeerConnectionFactory& factoryOnQueue() {
  // Code already on the queue must use this function and not peerConnectionFactory(), which would
  // wait on the queue from within it. The static initializer runs once, even if callers race.
  static RTCPeerConnectionFactory* factory = [] {
    // The bridge starts first so that it is in place for the setup that follows. SSL must be
    // initialized before the factory, whose connections rely on it for DTLS.
    WebRTCLogBridge::start();
    logFor<WebRTCFactory>("Initializing SSL...");
    RTCPeerConnectionFactory::initializeSSL();
    logFor<WebRTCFactory>("Initializing PeerConnectionFactory...");
    auto encoder = std::make_shared<VideoEncoderFactory>();
    // One encoder factory fills both the primary and the fallback role.
    auto simulcast = std::make_shared<VideoEncoderFactorySimulcast>(encoder, encoder);
    auto decoder = std::make_shared<VideoDecoderFactory>();
    // Kept for the life of the process: the objects it makes may live until exit.
    return new RTCPeerConnectionFactory(WebRTCFactory::bypassVoiceProcessing(), simulcast, decoder);
  }();
  return *factory;
}
}  // namespace

RTCPeerConnectionFactory& WebRTCFactory::peerConnectionFactory() {
  // The block returns a pointer because a lambda with a deduced return type would drop the
  // reference and try to copy the factory.
  return *webRTCQueue()->sync([] { return &factoryOnQueue(); });
}

std::shared_ptr<RTCPeerConnection> WebRTCFactory::createPeerConnection(const RTCConfiguration& configuration,
                                                                       const RTCMediaConstraints& constraints) {
  // Capturing by reference is fine here because sync returns only after the block has finished.
  return webRTCQueue()->sync([&] { return factoryOnQueue().peerConnection(configuration, constraints); });
}

std::shared_ptr<RTCVideoSource> WebRTCFactory::createVideoSource(bool forScreenShare) {
  // The same plain source for screen content and camera.
  return webRTCQueue()->sync([] { return factoryOnQueue().videoSource(); });
}

std::shared_ptr<RTCVideoTrack> WebRTCFactory::createVideoTrack(const std::shared_ptr<RTCVideoSource>& source) {
  // Each call draws a new id, so two tracks made from one source stay distinguishable. makeUUID
  // takes only its own mutex and never waits on the queue.
  return webRTCQueue()->sync([&] { return factoryOnQueue().videoTrack(source, makeUUID()); });
}

std::shared_ptr<RTCAudioSource> WebRTCFactory::createAudioSource(const std::optional<RTCMediaConstraints>& constraints) {
  return webRTCQueue()->sync([&] { return factoryOnQueue().audioSource(constraints); });
}

std::shared_ptr<RTCAudioTrack> WebRTCFactory::createAudioTrack(const std::shared_ptr<RTCAudioSource>& source) {
  return webRTCQueue()->sync([&] { return factoryOnQueue().audioTrack(source, makeUUID()); });
}

RTCDataChannelConfiguration WebRTCFactory::createDataChannelConfiguration(bool ordered, int32_t maxRetransmits) {
  auto configuration = webRTCQueue()->sync([] { return RTCDataChannelConfiguration(); });
  configuration.isOrdered = ordered;
  configuration.maxRetransmits = maxRetransmits;
  return configuration;
}

RTCDataBuffer WebRTCFactory::createDataBuffer(const std::vector<uint8_t>& data) {
  // The flag marks the payload as binary rather than text.
  return webRTCQueue()->sync([&] { return RTCDataBuffer(data, true); });
}

RTCIceCandidate WebRTCFactory::createIceCandidate(const std::string& fromJsonString) {
  return webRTCQueue()->sync([&] { return rtcIceCandidateFromJsonString(fromJsonString); });
}

RTCSessionDescription WebRTCFactory::createSessionDescription(RTCSdpType type, const std::string& sdp) {
  return webRTCQueue()->sync([&] { return RTCSessionDescription(type, sdp); });
}

std::shared_ptr<RTCVideoCapturer> WebRTCFactory::createVideoCapturer() {
  return webRTCQueue()->sync([] { return std::make_shared<RTCVideoCapturer>(); });
}

namespace {
// Shared start of both createRtpEncodingParameters overloads. An absent rid is assigned as absent,
// while an absent scale leaves the constructed value alone.
RTCRtpEncodingParameters baseParameters(std::optional<std::string> rid, std::optional<double> scaleDownBy, bool active) {
  auto parameters = webRTCQueue()->sync([] { return RTCRtpEncodingParameters(); });
  parameters.isActive = active;
  parameters.rid = std::move(rid);
  if (scaleDownBy) parameters.scaleResolutionDownBy = *scaleDownBy;
  return parameters;
}
// Clamps before narrowing, so a bit rate of 3000000000 becomes 2147483647 where a bare cast would
// turn negative.
int clampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
}  // namespace

RTCRtpEncodingParameters WebRTCFactory::createRtpEncodingParameters(std::optional<std::string> rid,
                                                                    std::optional<VideoEncoding> encoding,
                                                                    std::optional<double> scaleDownBy, bool active) {
  auto parameters = baseParameters(std::move(rid), scaleDownBy, active);
  if (encoding) {
    parameters.maxBitrateBps = clampToInt(encoding->maxBitrate);
    parameters.maxFramerate = clampToInt(encoding->maxFps);
  }
  return parameters;
}

RTCRtpEncodingParameters WebRTCFactory::createRtpEncodingParameters(std::optional<std::string> rid,
                                                                    std::optional<AudioEncoding> encoding,
                                                                    std::optional<double> scaleDownBy, bool active) {
  auto parameters = baseParameters(std::move(rid), scaleDownBy, active);
  // Audio has no frame rate, so that limit keeps its constructed value.
  if (encoding) parameters.maxBitrateBps = clampToInt(encoding->maxBitrate);
  return parameters;
}

std::string WebRTCFactory::makeUUID() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  uint64_t hi, lo;
  {
    // The engine is shared and not thread-safe. Both halves are drawn under one lock, and the
    // formatting runs outside it.
    std::lock_guard lock(mutex);
    hi = engine();
    lo = engine();
  }
  // Replaces the top digit of the third group: A7C3 becomes 07C3 and then 47C3.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  // Forces the two highest bits to 10, so the fourth group starts with 8, 9, A or B: F123 becomes
  // 3123 and then B123.
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  // Room for 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace pelorix::sdk
