// Two real peer connections in one process, connected over loopback: negotiation with trickled
// candidates, data channels both ways, video to a renderer, audio, simulcast sender parameters,
// legacy statistics and a clean close.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "LoopbackHelpers.h"
#include "support/ChildProcess.h"
#include "Pelorix/Extensions/IceCandidate.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "platform/webrtc/RTCVideoContentHint.h"

namespace platform::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::ChannelRecorder;
using testing::FramePump;
using testing::PeerRecorder;
using testing::Signal;
using testing::SizeRecorder;

using testing::loopbackConfiguration;

RTCMediaConstraints pcConstraints() { return RTCMediaConstraints({}, {{"DtlsSrtpKeyAgreement", "true"}}); }

template <class T>
T waitFor(std::future<T>& f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

RTCSessionDescription createDescription(RTCPeerConnection& pc, bool offer) {
  std::promise<std::pair<std::optional<RTCSessionDescription>, std::exception_ptr>> p;
  auto f = p.get_future();
  auto handler = [&p](std::optional<RTCSessionDescription> d, std::exception_ptr e) { p.set_value({d, e}); };
  if (offer) {
    pc.offer(RTCMediaConstraints(), handler);
  } else {
    pc.answer(RTCMediaConstraints(), handler);
  }
  auto [desc, error] = waitFor(f);
  if (error) std::rethrow_exception(error);
  return *desc;
}

std::exception_ptr apply(RTCPeerConnection& pc, const RTCSessionDescription& d, bool local) {
  std::promise<std::exception_ptr> p;
  auto f = p.get_future();
  auto handler = [&p](std::exception_ptr e) { p.set_value(e); };
  if (local) {
    pc.setLocalDescription(d, handler);
  } else {
    pc.setRemoteDescription(d, handler);
  }
  return waitFor(f);
}

std::vector<RTCLegacyStatsReport> legacyStats(RTCPeerConnection& pc) {
  std::promise<std::vector<RTCLegacyStatsReport>> p;
  auto f = p.get_future();
  pc.stats(nullptr, RTCStatsOutputLevel::standard, [&p](std::vector<RTCLegacyStatsReport> r) { p.set_value(std::move(r)); });
  return waitFor(f);
}

// Sum of one counter over the "ssrc" reports whose media type matches.
int64_t ssrcCounter(const std::vector<RTCLegacyStatsReport>& reports, const std::string& key, const std::string& media) {
  int64_t total = 0;
  for (const auto& r : reports) {
    if (r.type != "ssrc") continue;
    auto m = r.values.find("mediaType");
    if (!media.empty() && (m == r.values.end() || m->second != media)) continue;
    auto v = r.values.find(key);
    if (v != r.values.end()) total += std::stoll(v->second);
  }
  return total;
}

std::string text(const RTCDataBuffer& b) { return std::string(b.data.begin(), b.data.end()); }

// Counts the frames shown by their width.
class WidthCounter : public RTCVideoRenderer {
 public:
  explicit WidthCounter(Signal& signal) : signal_(signal) {}
  void setSize(RTCSize) override {}
  void renderFrame(const std::optional<RTCVideoFrame>& frame) override {
    if (!frame) return;
    {
      std::lock_guard lock(mutex_);
      ++frames_[frame->width()];
    }
    signal_.notify();
  }
  int frames(int width) {
    std::lock_guard lock(mutex_);
    return frames_[width];
  }

 private:
  Signal& signal_;
  std::mutex mutex_;
  std::map<int, int> frames_;
};

class PeerConnectionLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = std::make_unique<RTCPeerConnectionFactory>();
    recorderA = std::make_shared<PeerRecorder>(signal);
    recorderB = std::make_shared<PeerRecorder>(signal);
    a = factory->peerConnection(loopbackConfiguration(), pcConstraints(), recorderA);
    b = factory->peerConnection(loopbackConfiguration(), pcConstraints(), recorderB);
    ASSERT_TRUE(a && b);
  }
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
    a.reset();
    b.reset();
    recorderA.reset();  // they hold tracks and channels, which must go before the factory
    recorderB.reset();
    factory.reset();
    receiverFactory.reset();
    senderFactory.reset();
  }

  // Offer from a, answer from b; candidates then trickle both ways through `carry`: the JSON
  // text a trickle message carries. `offerForB`, when given, changes the offer b applies.
  void negotiate(const std::function<RTCSessionDescription(const RTCSessionDescription&)>& offerForB = nullptr) {
    auto offer = createDescription(*a, true);
    ASSERT_EQ(apply(*a, offer, true), nullptr);
    ASSERT_EQ(apply(*b, offerForB ? offerForB(offer) : offer, false), nullptr);
    auto answer = createDescription(*b, false);
    EXPECT_EQ(answer.type, RTCSdpType::answer);
    ASSERT_EQ(apply(*b, answer, true), nullptr);
    ASSERT_EQ(apply(*a, answer, false), nullptr);
  }

  // Forwards pending candidates; meant to be called from a wait predicate.
  void trickle() {
    for (auto& c : recorderA->takeCandidates()) addCandidate(*b, c);
    for (auto& c : recorderB->takeCandidates()) addCandidate(*a, c);
  }
  void addCandidate(RTCPeerConnection& pc, const RTCIceCandidate& c) {
    pc.addIceCandidate(carry(c), [this](std::exception_ptr e) {
      if (e) ++candidateErrors;
      signal.notify();
    });
  }
  RTCIceCandidate carry(const RTCIceCandidate& c) {
    return pelorix::sdk::rtcIceCandidateFromJsonString(pelorix::sdk::IceCandidate(c).toJsonString());
  }

  // A video sender on a that keeps its frames' size whatever the budget (`encoding` caps it); null
  // when the connection refuses it.
  std::shared_ptr<RTCRtpTransceiver> addSizeKeepingVideoSender(const std::shared_ptr<RTCVideoTrack>& track,
                                                               const std::string& streamId,
                                                               const RTCRtpEncodingParameters& encoding) {
    RTCRtpTransceiverInit init;
    init.direction = RTCRtpTransceiverDirection::sendOnly;
    init.streamIds = {streamId};
    init.sendEncodings = {encoding};
    auto transceiver = a->addTransceiver(track, init);
    if (!transceiver) return nullptr;
    auto parameters = transceiver->sender()->parameters();
    parameters.degradationPreference = RTCDegradationPreference::maintainResolution;
    return transceiver->sender()->setParameters(parameters) ? nullptr : transceiver;
  }

  // The first track b receives, as video (waits for it; null when none comes or it is not video).
  std::shared_ptr<RTCVideoTrack> firstVideoReceivedByB() {
    if (!signal.waitUntil([&] { return recorderB->read([&] { return !recorderB->tracks.empty(); }); })) return nullptr;
    return std::dynamic_pointer_cast<RTCVideoTrack>(recorderB->read([&] { return recorderB->tracks.front(); }));
  }

  bool connectBoth() {
    return signal.waitUntil([&] {
      trickle();
      return recorderA->reached(RTCPeerConnectionState::connected) &&
             recorderB->reached(RTCPeerConnectionState::connected);
    });
  }

  // Video from a (its track made by `sending`) to b, at frames of 320x180 capped at `maxBitrateBps`;
  // then `stalled`'s threads stop for `stallSeconds`, and from the stall's end on the frames are
  // 160x90 (each frame is sent at its own size whatever the budget: the size tells new frames from
  // stale ones). The seconds from the stall's end to the tenth new frame b shows; infinity, with the
  // failure recorded, when the video did not flow before or after the stall.
  double secondsToNewVideoAfterAStall(RTCPeerConnectionFactory& sending, RTCPeerConnectionFactory& stalled,
                                      int maxBitrateBps, double stallSeconds) {
    constexpr double kNever = std::numeric_limits<double>::infinity();
    auto source = sending.videoSource();
    auto track = sending.videoTrack(source, "camera");
    RTCRtpEncodingParameters encoding;
    encoding.maxBitrateBps = maxBitrateBps;
    if (!addSizeKeepingVideoSender(track, "camera-stream", encoding)) {
      ADD_FAILURE() << "the video sender was refused";
      return kNever;
    }
    negotiate();
    if (!connectBoth()) {
      ADD_FAILURE() << "the connections did not connect";
      return kNever;
    }
    auto remote = firstVideoReceivedByB();
    if (!remote) {
      ADD_FAILURE() << "b received no video track";
      return kNever;
    }
    auto shown = std::make_shared<WidthCounter>(signal);
    remote->add(shown);
    auto pump = std::make_unique<testing::FramePump>(source, 320, 180);
    if (!signal.waitUntil([&] { return shown->frames(320) >= 30; }, 30s)) {
      remote->remove(shown);
      ADD_FAILURE() << "no video before the stall";
      return kNever;
    }

    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> end;
    stalled.stallForTesting(stallSeconds, [&] {
      {
        std::lock_guard lock(mutex);
        end = std::chrono::steady_clock::now();
      }
      signal.notify();
    });
    auto stallEnd = [&] {
      std::lock_guard lock(mutex);
      return end;
    };
    const bool ended = signal.waitUntil([&] { return stallEnd().has_value(); }, 60s);
    pump = std::make_unique<testing::FramePump>(source, 160, 90);
    const bool back = ended && signal.waitUntil([&] { return shown->frames(160) >= 10; }, 60s);
    const auto now = std::chrono::steady_clock::now();
    pump.reset();
    remote->remove(shown);
    if (!back) {
      ADD_FAILURE() << (ended ? "the video did not come back after the stall" : "the stall did not end");
      return kNever;
    }
    return std::chrono::duration<double>(now - *stallEnd()).count();
  }

  Signal signal;
  std::unique_ptr<RTCPeerConnectionFactory> factory;
  std::unique_ptr<RTCPeerConnectionFactory> receiverFactory;  // for a receiver stalled on its own
  std::unique_ptr<RTCPeerConnectionFactory> senderFactory;    // for a sender stalled on its own
  std::shared_ptr<PeerRecorder> recorderA, recorderB;
  std::shared_ptr<RTCPeerConnection> a, b;
  std::atomic<int> candidateErrors{0};
};

// The threads of this process scheduled with a real-time policy, as "name (tid)".
std::vector<std::string> realTimeThreads() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    const int policy = sched_getscheduler(tid);
    if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found.push_back(name + " (" + std::to_string(tid) + ")");
  }
  return found;
}

TEST_F(PeerConnectionLoopbackTest, DataVideoAudioSimulcastAndStatsFlowAndConnectionsCloseCleanly) {
  // Data channels: "_reliable" ordered and reliable, "_lossy" ordered without retransmits.
  RTCDataChannelConfiguration reliableConfig;
  RTCDataChannelConfiguration lossyConfig;
  lossyConfig.maxRetransmits = 0;
  auto reliable = a->dataChannel("_reliable", reliableConfig);
  auto lossy = a->dataChannel("_lossy", lossyConfig);
  ASSERT_TRUE(reliable && lossy);
  EXPECT_TRUE(lossy->isOrdered());
  EXPECT_EQ(lossy->maxRetransmits(), 0);
  EXPECT_EQ(reliable->maxRetransmits(), -1);
  auto channelsA = std::make_shared<ChannelRecorder>(signal);
  auto channelsB = std::make_shared<ChannelRecorder>(signal);
  reliable->setDelegate(channelsA);
  lossy->setDelegate(channelsA);

  // Video at 320x240 that must arrive at its full size.
  auto videoSource = factory->videoSource();
  auto videoTrack = factory->videoTrack(videoSource, "video-main");
  RTCRtpTransceiverInit videoInit;
  videoInit.direction = RTCRtpTransceiverDirection::sendOnly;
  videoInit.streamIds = {"stream-a"};
  auto videoTransceiver = a->addTransceiver(videoTrack, videoInit);
  ASSERT_TRUE(videoTransceiver);
  auto videoSender = videoTransceiver->sender();
  auto videoParams = videoSender->parameters();
  videoParams.degradationPreference = RTCDegradationPreference::maintainResolution;
  ASSERT_EQ(videoSender->setParameters(videoParams), nullptr);

  // A send-only simulcast transceiver with three layers.
  auto simulcastSource = factory->videoSource();
  auto simulcastTrack = factory->videoTrack(simulcastSource, "video-simulcast");
  RTCRtpTransceiverInit simulcastInit;
  simulcastInit.direction = RTCRtpTransceiverDirection::sendOnly;
  simulcastInit.streamIds = {"stream-a"};
  const std::pair<const char*, double> layers[] = {{"q", 4.0}, {"h", 2.0}, {"f", 1.0}};
  for (auto [rid, scale] : layers) {
    RTCRtpEncodingParameters e;
    e.rid = rid;
    e.scaleResolutionDownBy = scale;
    e.maxBitrateBps = int(300000 / scale);
    e.maxFramerate = 30;
    simulcastInit.sendEncodings.push_back(e);
  }
  auto simulcastTransceiver = a->addTransceiver(simulcastTrack, simulcastInit);
  ASSERT_TRUE(simulcastTransceiver);
  EXPECT_EQ(simulcastTransceiver->direction(), RTCRtpTransceiverDirection::sendOnly);

  // Audio from the synthetic microphone.
  auto audioSource = factory->audioSource();
  auto audioTrack = factory->audioTrack(audioSource, "audio-main");
  RTCRtpTransceiverInit audioInit;
  audioInit.direction = RTCRtpTransceiverDirection::sendOnly;
  audioInit.streamIds = {"stream-a"};
  ASSERT_TRUE(a->addTransceiver(audioTrack, audioInit));

  // Simulcast sender: three layers by rid; change them and read them back. (A peer-to-peer
  // answerer takes one layer only, so this is checked before negotiation.)
  auto sender = simulcastTransceiver->sender();
  auto params = sender->parameters();
  ASSERT_EQ(params.encodings.size(), 3u);
  EXPECT_EQ(params.encodings[0].rid, "q");
  EXPECT_EQ(params.encodings[1].rid, "h");
  EXPECT_EQ(params.encodings[2].rid, "f");
  EXPECT_EQ(params.encodings[0].scaleResolutionDownBy, 4.0);
  params.encodings[0].isActive = false;
  params.encodings[1].maxBitrateBps = 123000;
  params.encodings[1].maxFramerate = 15;
  params.encodings[2].scaleResolutionDownBy = 1.5;
  params.degradationPreference = RTCDegradationPreference::balanced;
  ASSERT_EQ(sender->setParameters(params), nullptr);
  auto readBack = sender->parameters();
  ASSERT_EQ(readBack.encodings.size(), 3u);
  EXPECT_FALSE(readBack.encodings[0].isActive);
  EXPECT_TRUE(readBack.encodings[1].isActive);
  EXPECT_EQ(readBack.encodings[1].maxBitrateBps, 123000);
  EXPECT_EQ(readBack.encodings[1].maxFramerate, 15);
  EXPECT_EQ(readBack.encodings[2].scaleResolutionDownBy, 1.5);
  EXPECT_EQ(readBack.degradationPreference, RTCDegradationPreference::balanced);

  // A change libwebrtc refuses comes back as an error, and nothing changes.
  auto bad = readBack;
  bad.encodings[1].scaleResolutionDownBy = 0.5;  // below 1 is invalid
  auto error = sender->setParameters(bad);
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), RTCError);
  EXPECT_EQ(sender->parameters().encodings[1].scaleResolutionDownBy, readBack.encodings[1].scaleResolutionDownBy);

  negotiate();
  ASSERT_TRUE(connectBoth()) << "peer connections did not connect on loopback";
  EXPECT_EQ(candidateErrors.load(), 0);
  EXPECT_EQ(a->connectionState(), RTCPeerConnectionState::connected);
  ASSERT_TRUE(a->localDescription().has_value());
  EXPECT_EQ(a->remoteDescription()->type, RTCSdpType::answer);

  // Both channels open on both sides; b's come from a.
  ASSERT_TRUE(signal.waitUntil([&] { return recorderB->read([&] { return recorderB->channels.size() == 2; }); }));
  std::map<std::string, std::shared_ptr<RTCDataChannel>> remoteChannels;
  for (auto& ch : recorderB->read([&] { return recorderB->channels; })) {
    ch->setDelegate(channelsB);
    remoteChannels[ch->label()] = ch;
  }
  ASSERT_EQ(remoteChannels.count("_reliable"), 1u);
  ASSERT_EQ(remoteChannels.count("_lossy"), 1u);
  EXPECT_EQ(remoteChannels["_lossy"]->maxRetransmits(), 0);
  ASSERT_TRUE(signal.waitUntil([&] {
    return reliable->readyState() == RTCDataChannelState::open && lossy->readyState() == RTCDataChannelState::open &&
           remoteChannels["_reliable"]->readyState() == RTCDataChannelState::open &&
           remoteChannels["_lossy"]->readyState() == RTCDataChannelState::open;
  }));

  const std::vector<uint8_t> bytes = {0x00, 0x01, 0xfe, 0xff, 0x7f};
  ASSERT_TRUE(reliable->sendData(RTCDataBuffer(bytes, true)));
  ASSERT_TRUE(lossy->sendData(RTCDataBuffer::text("lossy a->b")));
  ASSERT_TRUE(remoteChannels["_reliable"]->sendData(RTCDataBuffer::text("reliable b->a")));
  ASSERT_TRUE(remoteChannels["_lossy"]->sendData(RTCDataBuffer(bytes, true)));
  ASSERT_TRUE(signal.waitUntil([&] {
    return channelsB->received("_reliable").size() == 1 && channelsB->received("_lossy").size() == 1 &&
           channelsA->received("_reliable").size() == 1 && channelsA->received("_lossy").size() == 1;
  }));
  EXPECT_EQ(channelsB->received("_reliable")[0], RTCDataBuffer(bytes, true));
  EXPECT_EQ(text(channelsB->received("_lossy")[0]), "lossy a->b");
  EXPECT_FALSE(channelsB->received("_lossy")[0].isBinary);
  EXPECT_EQ(text(channelsA->received("_reliable")[0]), "reliable b->a");
  EXPECT_EQ(channelsA->received("_lossy")[0], RTCDataBuffer(bytes, true));

  // b received the three tracks, grouped under a's stream.
  ASSERT_TRUE(signal.waitUntil([&] { return recorderB->read([&] { return recorderB->tracks.size() == 3; }); }));
  std::shared_ptr<RTCVideoTrack> remoteVideo;
  int audioTracks = 0;
  for (auto& t : recorderB->read([&] { return recorderB->tracks; })) {
    ASSERT_TRUE(t);
    if (t->kind() == "audio") ++audioTracks;
    if (t->kind() == "video" && !remoteVideo) remoteVideo = std::dynamic_pointer_cast<RTCVideoTrack>(t);
  }
  EXPECT_EQ(audioTracks, 1);
  EXPECT_EQ(recorderB->read([&] { return recorderB->streamIds; }), std::vector<std::string>(3, "stream-a"));

  // Identify the receiver of the non-simulcast video by mid and render it.
  std::shared_ptr<RTCVideoTrack> mainRemoteVideo;
  for (auto& t : b->transceivers()) {
    if (t->mid() == videoTransceiver->mid()) {
      mainRemoteVideo = std::dynamic_pointer_cast<RTCVideoTrack>(t->receiver()->track());
    }
  }
  ASSERT_TRUE(mainRemoteVideo);
  auto renderer = std::make_shared<SizeRecorder>(signal);
  mainRemoteVideo->add(renderer);
  {
    FramePump mainPump(videoSource, 320, 240);
    FramePump simulcastPump(simulcastSource, 640, 360);
    ASSERT_TRUE(signal.waitUntil([&] { return renderer->frames() >= 5; })) << "no video frames reached the renderer";
    // With the encoder, decoder and pacer queues running, no thread of the process is real-time: a
    // process allowed to (as root) would otherwise get libwebrtc's queues scheduled SCHED_FIFO.
    EXPECT_EQ(realTimeThreads(), std::vector<std::string>{});
    EXPECT_EQ(renderer->lastFrameSize(), (RTCSize{320, 240}));
    ASSERT_FALSE(renderer->sizes().empty());
    EXPECT_EQ(renderer->sizes().front(), (RTCSize{320, 240}));

    // Audio flows: the synthetic device plays out non-silent audio from a.
    auto adm = factory->audioDeviceModule();
    EXPECT_TRUE(adm->isRecording());
    ASSERT_TRUE(signal.waitUntil([&] { return adm->playedNonSilentFrames() > 10; })) << "no audio played out";

    // Legacy statistics: byte counters grow on both sides.
    auto firstA = legacyStats(*a);
    auto firstB = legacyStats(*b);
    const auto sentVideo = ssrcCounter(firstA, "bytesSent", "video");
    const auto sentAudio = ssrcCounter(firstA, "bytesSent", "audio");
    const auto receivedAudio = ssrcCounter(firstB, "bytesReceived", "audio");
    bool hasTrackIds = false;
    for (const auto& r : firstA) hasTrackIds |= r.type == "ssrc" && r.values.count("googTrackId") && r.values.count("ssrc");
    EXPECT_TRUE(hasTrackIds);
    ASSERT_TRUE(signal.waitUntil([&] {
      auto nextA = legacyStats(*a);
      auto nextB = legacyStats(*b);
      return ssrcCounter(nextA, "bytesSent", "video") > sentVideo && ssrcCounter(nextA, "bytesSent", "audio") > sentAudio &&
             ssrcCounter(nextB, "bytesReceived", "audio") > receivedAudio;
    }, 20s, 200ms)) << "legacy byte counters did not grow";

  }

  // Clean close: both reach closed, no callback after close, channels closed.
  a->close();
  b->close();
  a->close();  // idempotent
  EXPECT_EQ(a->connectionState(), RTCPeerConnectionState::closed);
  EXPECT_EQ(b->signalingState(), RTCSignalingState::closed);
  const int callbacksA = recorderA->callbacks.load();
  const int callbacksB = recorderB->callbacks.load();
  EXPECT_EQ(a->dataChannel("late", RTCDataChannelConfiguration()), nullptr);
  EXPECT_EQ(a->addTransceiver(RTCRtpMediaType::video, RTCRtpTransceiverInit()), nullptr);
  (void)a->signalingState();  // a round trip through libwebrtc's signalling thread
  EXPECT_EQ(recorderA->callbacks.load(), callbacksA);
  EXPECT_EQ(recorderB->callbacks.load(), callbacksB);
  EXPECT_TRUE(signal.waitUntil([&] { return reliable->readyState() == RTCDataChannelState::closed; }));
  mainRemoteVideo->remove(renderer);
}

// libwebrtc refuses a write of a sender's parameters when they were read again since the write's
// own read. A host or a statistics poll reading them on another thread, each time through a new
// wrapper, must not make the writes fail: every one of them lands.
TEST_F(PeerConnectionLoopbackTest, ReadingASendersParametersElsewhereNeverMakesAWriteFail) {
  auto track = factory->videoTrack(factory->videoSource(), "video-layers");
  RTCRtpTransceiverInit init;
  init.direction = RTCRtpTransceiverDirection::sendOnly;
  for (const char* rid : {"q", "h", "f"}) {
    RTCRtpEncodingParameters e;
    e.rid = rid;
    init.sendEncodings.push_back(e);
  }
  auto transceiver = a->addTransceiver(track, init);
  ASSERT_TRUE(transceiver);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (transceiver->sender()->parameters().encodings.size() == 3) ++reads;
    }
  });
  // The writes begin once the reader is reading.
  for (int i = 0; i < 2000 && reads == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(reads.load(), 0);
  constexpr int kWrites = 300;
  int failed = 0;
  std::string firstError;
  auto sender = transceiver->sender();
  for (int i = 0; i < kWrites; ++i) {
    auto parameters = sender->parameters();
    ASSERT_EQ(parameters.encodings.size(), 3u);
    parameters.encodings[1].isActive = i % 2 == 1;
    parameters.encodings[2].maxBitrateBps = 100'000 + i;
    if (auto error = sender->setParameters(parameters)) {
      if (failed++ == 0) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          firstError = e.what();
        }
      }
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0) << "of " << kWrites << " writes, first: " << firstError;
  auto last = sender->parameters();
  EXPECT_TRUE(last.encodings[1].isActive);
  EXPECT_EQ(last.encodings[2].maxBitrateBps, 100'000 + kWrites - 1);
}

TEST_F(PeerConnectionLoopbackTest, MalformedDescriptionsAndCandidatesAreErrorsNotCrashes) {
  const struct {
    RTCSdpType type;
    std::string sdp;
  } bad[] = {
      {RTCSdpType::offer, ""},
      {RTCSdpType::offer, "not sdp at all"},
      {RTCSdpType::answer, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n"},  // answer without an offer
      {RTCSdpType::offer, std::string(4000, 'x')},
  };
  for (const auto& d : bad) {
    auto error = apply(*a, RTCSessionDescription(d.type, d.sdp), false);
    ASSERT_NE(error, nullptr) << d.sdp.substr(0, 40);
    try {
      std::rethrow_exception(error);
    } catch (const RTCError& e) {
      EXPECT_FALSE(e.type().empty());
      EXPECT_FALSE(e.message().empty());
    }
  }
  EXPECT_FALSE(a->remoteDescription().has_value());

  const RTCIceCandidate badCandidates[] = {
      {"", 0, std::nullopt},
      {"candidate:garbage", 0, "0"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 99999999 typ host", 0, "0"},
  };
  for (const auto& c : badCandidates) {
    std::promise<std::exception_ptr> p;
    auto f = p.get_future();
    a->addIceCandidate(c, [&p](std::exception_ptr e) { p.set_value(e); });
    EXPECT_NE(waitFor(f), nullptr) << c.sdp;
  }
  // A well-formed candidate without a remote description is refused, too.
  std::promise<std::exception_ptr> p;
  auto f = p.get_future();
  a->addIceCandidate(RTCIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", 0, "0"),
                     [&p](std::exception_ptr e) { p.set_value(e); });
  EXPECT_NE(waitFor(f), nullptr);
}

// The audio lines of the first audio section of `sdp`: its "m=" line's payload types in order, and
// the rtpmap and fmtp text of each.
struct AudioSection {
  std::vector<std::string> payloadTypes;
  std::map<std::string, std::string> rtpmap, fmtp;
};
AudioSection audioSection(const std::string& sdp) {
  AudioSection out;
  std::istringstream in(sdp);
  bool inAudio = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      if (inAudio) break;
      inAudio = line.rfind("m=audio ", 0) == 0;
      if (!inAudio) continue;
      std::istringstream words(line);
      std::string w;
      for (int i = 0; i < 3 && words >> w; ++i) {
      }
      while (words >> w) out.payloadTypes.push_back(w);
      continue;
    }
    if (!inAudio) continue;
    for (auto [prefix, map] : {std::pair{std::string("a=rtpmap:"), &out.rtpmap}, {std::string("a=fmtp:"), &out.fmtp}}) {
      if (line.rfind(prefix, 0) != 0) continue;
      const auto space = line.find(' ');
      if (space != std::string::npos) (*map)[line.substr(prefix.size(), space - prefix.size())] = line.substr(space + 1);
    }
  }
  return out;
}

// Audio is offered with Opus first, as a browser offers it, and the codecs libwebrtc's builtin
// factories add follow. An answerer that picks Opus gets an answer the offerer accepts although
// the sender's maximum bit rate (the speech preset) is far below PCMU's fixed 64 kbit/s, and
// the tone decodes on the other side.
TEST_F(PeerConnectionLoopbackTest, AudioIsOfferedAndNegotiatedAsOpusFirst) {
  auto audioTrack = factory->audioTrack(factory->audioSource(), "audio-main");
  RTCRtpTransceiverInit audioInit;
  audioInit.direction = RTCRtpTransceiverDirection::sendOnly;
  audioInit.streamIds = {"stream-a"};
  RTCRtpEncodingParameters speech;
  speech.maxBitrateBps = 20000;
  audioInit.sendEncodings = {speech};
  ASSERT_TRUE(a->addTransceiver(audioTrack, audioInit));

  auto offer = createDescription(*a, true);
  const auto offered = audioSection(offer.sdp);
  ASSERT_FALSE(offered.payloadTypes.empty()) << offer.sdp;
  const auto& first = offered.payloadTypes.front();
  EXPECT_EQ(offered.rtpmap.at(first), "opus/48000/2") << offer.sdp;
  ASSERT_TRUE(offered.fmtp.count(first)) << offer.sdp;
  EXPECT_NE(offered.fmtp.at(first).find("minptime=10"), std::string::npos) << offered.fmtp.at(first);
  EXPECT_NE(offered.fmtp.at(first).find("useinbandfec=1"), std::string::npos) << offered.fmtp.at(first);
  // Opus once, and the builtin codecs still offered after it.
  int opus = 0;
  bool pcmu = false;
  for (const auto& pt : offered.payloadTypes) {
    const auto name = offered.rtpmap.count(pt) ? offered.rtpmap.at(pt) : "";
    if (name.rfind("opus/", 0) == 0) ++opus;
    if (name == "PCMU/8000") pcmu = true;
  }
  EXPECT_EQ(opus, 1);
  EXPECT_TRUE(pcmu) << offer.sdp;

  ASSERT_EQ(apply(*a, offer, true), nullptr);
  ASSERT_EQ(apply(*b, offer, false), nullptr);
  auto answer = createDescription(*b, false);
  const auto answered = audioSection(answer.sdp);
  ASSERT_FALSE(answered.payloadTypes.empty()) << answer.sdp;
  EXPECT_EQ(answered.rtpmap.at(answered.payloadTypes.front()), "opus/48000/2") << answer.sdp;
  ASSERT_EQ(apply(*b, answer, true), nullptr);
  ASSERT_EQ(apply(*a, answer, false), nullptr);
  ASSERT_TRUE(connectBoth());

  auto adm = factory->audioDeviceModule();
  const auto before = adm->playedNonSilentFrames();
  EXPECT_TRUE(signal.waitUntil([&] { return adm->playedNonSilentFrames() > before + 10; })) << "no Opus audio played out";
  EXPECT_EQ(candidateErrors.load(), 0);
}

// The bit rates reach the connection's estimate as given: a consistent set is taken, and one that
// contradicts itself (or a negative rate) is an error, not a crash. Swapped fields would turn the
// consistent rows into errors.
TEST_F(PeerConnectionLoopbackTest, BitrateSettingsAreCheckedAndTaken) {
  struct Case {
    std::optional<int> min, start, max;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, 400'000, std::nullopt, true},
      {100'000, 300'000, 1'000'000, true},
      {std::nullopt, std::nullopt, 2'000'000, true},
      {500'000, 300'000, std::nullopt, false},   // start below the minimum
      {std::nullopt, 2'000'000, 1'000'000, false},  // start above the maximum
      {300'000, std::nullopt, 100'000, false},   // maximum below the minimum
      {-1, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const bool accepted = a->setBitrate(c.min, c.start, c.max) == nullptr;
    EXPECT_EQ(accepted, c.accepted) << c.min.value_or(-2) << " " << c.start.value_or(-2) << " " << c.max.value_or(-2);
  }
}

TEST_F(PeerConnectionLoopbackTest, DelegateIsHeldWeaklyAndClearingItStopsCallbacks) {
  auto channel = a->dataChannel("_reliable", RTCDataChannelConfiguration());
  ASSERT_TRUE(channel);
  auto offer = createDescription(*a, true);
  // Clear a's delegate: setting the local description (which gathers candidates) reports
  // nothing to the old delegate.
  a->setDelegate({});
  EXPECT_EQ(a->delegate(), nullptr);
  const int before = recorderA->callbacks.load();
  ASSERT_EQ(apply(*a, offer, true), nullptr);
  EXPECT_EQ(recorderA->callbacks.load(), before);

  // b's delegate goes away while b runs: no crash, no call.
  std::weak_ptr<PeerRecorder> weakB = recorderB;
  recorderB.reset();
  EXPECT_TRUE(weakB.expired());
  ASSERT_EQ(apply(*b, offer, false), nullptr);
  auto answer = createDescription(*b, false);
  EXPECT_EQ(apply(*b, answer, true), nullptr);
}

// A shared screen: a fixed picture full of fine detail (its key frame is far over the per-frame
// budget) with a small block that moves by a step per frame, as a pointer does.
RTCVideoFrame detailedScreenFrame(int width, int height, int n) {
  auto buffer = RTCI420Buffer::create(width, height);
  uint32_t seed = 12345;  // the same detail in every frame
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      buffer->mutableDataY()[y * buffer->strideY() + x] = uint8_t(seed >> 24);
    }
  }
  for (int y = 0; y < buffer->chromaHeight(); ++y) {
    for (int x = 0; x < buffer->chromaWidth(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      buffer->mutableDataU()[y * buffer->strideU() + x] = uint8_t(seed >> 24);
      buffer->mutableDataV()[y * buffer->strideV() + x] = uint8_t(seed >> 16);
    }
  }
  const int bx = (n * 16) % (width - 32), by = (n * 8) % (height - 32);
  for (int y = by; y < by + 32; ++y) {
    for (int x = bx; x < bx + 32; ++x) buffer->mutableDataY()[y * buffer->strideY() + x] = 255;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return RTCVideoFrame(buffer, RTCVideoRotation::rotation0, ns.count());
}

// A track with screen content keeps sending after its first key frame, which is many times the
// per-frame budget: its frames are not dropped until the budget of the excess has passed (at 100
// kbit/s and 5 frames per second that was about twenty frames, four seconds of a frozen screen).
// Judged by frames given against frames shown, so a slow machine does not change the verdict.
TEST_F(PeerConnectionLoopbackTest, DetailedContentIsNotFrozenAfterItsLargeKeyFrame) {
  constexpr int kWidth = 640, kHeight = 480, kShown = 6;
  auto source = factory->videoSource();
  auto track = factory->videoTrack(source, "screen");
  EXPECT_EQ(contentHint(*track), RTCVideoContentHint::none);
  setContentHint(*track, RTCVideoContentHint::detailed);
  EXPECT_EQ(contentHint(*track), RTCVideoContentHint::detailed);
  RTCRtpEncodingParameters encoding;
  encoding.maxBitrateBps = 100'000;
  encoding.maxFramerate = 5;
  ASSERT_TRUE(addSizeKeepingVideoSender(track, "screen-stream", encoding));
  // The link itself is fast (loopback): only the encoder's budget is small.
  ASSERT_EQ(a->setBitrate(std::nullopt, 2'000'000, std::nullopt), nullptr);
  negotiate();
  ASSERT_TRUE(connectBoth());
  auto remote = firstVideoReceivedByB();
  ASSERT_TRUE(remote);
  auto shown = std::make_shared<SizeRecorder>(signal);
  remote->add(shown);

  // Frames at the track's 5 frames per second; the count given when the viewer has shown enough.
  std::atomic<int> given{0};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    auto capturer = std::make_shared<RTCVideoCapturer>(source);
    std::mutex mutex;
    std::condition_variable cv;
    for (int n = 0; !stop && n < 60; ++n) {
      source->capturer(capturer, detailedScreenFrame(kWidth, kHeight, n));
      ++given;
      signal.notify();
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::milliseconds(210), [&] { return stop.load(); });
    }
  });
  int givenWhenShown = 0;
  const bool enough = signal.waitUntil([&] {
    if (shown->frames() < kShown) return given.load() >= 60;
    givenWhenShown = given.load();
    return true;
  });
  stop = true;
  producer.join();
  remote->remove(shown);
  ASSERT_TRUE(enough);
  ASSERT_GE(shown->frames(), kShown) << "frames given: " << given.load();
  EXPECT_EQ(shown->lastFrameSize().width, kWidth);
  // The first key frame, then (nearly) every frame given; a few may be on their way.
  EXPECT_LE(givenWhenShown, kShown + 4);
}


// A receiver stalled for seconds (its process stopped) reads, when it runs again, first the packets
// that waited in its socket since the stall began, then the new ones. Decoding each frame as soon
// as it is complete, it shows the new frames at once. Decoded at their showing times, the late
// packets had put the showing time of every newer frame seconds ahead, and the picture stayed
// frozen for 3 s and more after the stall (a server that encodes what it receives again sends
// nothing meanwhile). Judged from the stall's end to the tenth frame shown after it.
TEST_F(PeerConnectionLoopbackTest, VideoDecodedWithoutPlayoutDelayIsShownAtOnceAfterTheReceiverStalled) {
  constexpr double kBackWithinSeconds = 2.5;
  receiverFactory = std::make_unique<RTCPeerConnectionFactory>();
  auto configuration = loopbackConfiguration();
  configuration.prerendererSmoothing = false;
  configuration.decodeWithoutPlayoutDelay = true;
  b->close();
  b = receiverFactory->peerConnection(configuration, pcConstraints(), recorderB);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->configuration().decodeWithoutPlayoutDelay);
  EXPECT_FALSE(a->configuration().decodeWithoutPlayoutDelay);

  // Little enough that what is sent during the stall fits the receiver's socket (nothing lost).
  const double back = secondsToNewVideoAfterAStall(*factory, *receiverFactory, 150'000, 4.0);
  EXPECT_LT(back, kBackWithinSeconds) << "ten new frames shown " << back << " s after the stall";
}

// A sender stalled for seconds (its process stopped) sends, when it runs again, what it had
// encoded and paced before and during the stall, seconds after the frames before it, then its
// new frames. Its receiver times frames by a model of the sender's clock learnt from their
// arrival: the late frames throw it off, and newer frames waited 2 to 3 s and more to be shown.
// Sent with a playout delay of zero, each frame is shown as soon as it is decoded. Judged from the
// stall's end to the tenth new frame shown; the receiver keeps its usual timing.
TEST_F(PeerConnectionLoopbackTest, VideoSentWithoutPlayoutDelayIsShownAtOnceAfterTheSenderStalled) {
  constexpr double kBackWithinSeconds = 2.5;
  senderFactory = std::make_unique<RTCPeerConnectionFactory>();
  auto configuration = loopbackConfiguration();
  configuration.sendWithoutPlayoutDelay = true;
  a->close();
  a = senderFactory->peerConnection(configuration, pcConstraints(), recorderA);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->configuration().sendWithoutPlayoutDelay);
  EXPECT_FALSE(a->configuration().decodeWithoutPlayoutDelay);
  EXPECT_FALSE(b->configuration().sendWithoutPlayoutDelay);

  const double back = secondsToNewVideoAfterAStall(*senderFactory, *senderFactory, 300'000, 4.0);
  EXPECT_LT(back, kBackWithinSeconds) << "ten new frames shown " << back << " s after the stall";
}

// The offer without its SSRC lines: the receiver learns the stream from the packets' mid, as a
// server does for simulcast layers sent by rid.
RTCSessionDescription withoutSsrcs(const RTCSessionDescription& d) {
  std::istringstream in(d.sdp);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("a=ssrc", 0) == 0) continue;
    out += line + "\n";
  }
  return RTCSessionDescription(d.type, out);
}

// A received track's key-frame request reaches its sender as a picture loss indication, whether
// the offer declared the stream's SSRC or the stream was only known from its packets.
TEST_F(PeerConnectionLoopbackTest, KeyFrameRequestOfAReceivedTrackReachesItsSender) {
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "SSRC declared" : "SSRC not declared");
    if (!declared) {
      TearDown();
      SetUp();
    }
    auto source = factory->videoSource();
    auto track = factory->videoTrack(source, "camera");
    RTCRtpTransceiverInit init;
    init.direction = RTCRtpTransceiverDirection::sendOnly;
    init.streamIds = {"camera-stream"};
    ASSERT_TRUE(a->addTransceiver(track, init));
    if (declared) {
      negotiate();
    } else {
      negotiate(withoutSsrcs);
    }
    ASSERT_TRUE(connectBoth());
    auto remote = firstVideoReceivedByB();
    ASSERT_TRUE(remote);
    auto shown = std::make_shared<SizeRecorder>(signal);
    remote->add(shown);
    FramePump pump(source, 320, 180);
    ASSERT_TRUE(signal.waitUntil([&] { return shown->frames() >= 10; }, 30s)) << "no video";
    remote->remove(shown);  // from here on nothing notifies: the check below runs once a second
    const auto before = ssrcCounter(legacyStats(*a), "googPlisReceived", "video");
    int requests = 0;
    const bool arrived = signal.waitUntil([&] {
      remote->requestKeyFrame();
      ++requests;
      return ssrcCounter(legacyStats(*a), "googPlisReceived", "video") > before;
    }, 20s, 1s);
    EXPECT_TRUE(arrived) << "no picture loss indication reached the sender after " << requests << " requests";
  }
}


// The sockets this process holds: its open descriptors that are sockets.
int openSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

TEST_F(PeerConnectionLoopbackTest, ConnectionsRestartedThreeTimesHoldNoMoreSocketsThanBefore) {
  // UDP only: a TCP candidate pair's sockets come and go with its checks, whatever the session.
  auto configuration = loopbackConfiguration();
  configuration.tcpCandidatePolicy = RTCTcpCandidatePolicy::disabled;
  a->close();
  b->close();
  a = factory->peerConnection(configuration, pcConstraints(), recorderA);
  b = factory->peerConnection(configuration, pcConstraints(), recorderB);
  ASSERT_TRUE(a && b);
  auto channel = a->dataChannel("_reliable", RTCDataChannelConfiguration());
  ASSERT_TRUE(channel);
  auto channelsB = std::make_shared<ChannelRecorder>(signal);
  negotiate();
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(signal.waitUntil([&] { return recorderB->read([&] { return recorderB->channels.size() == 1; }); }));
  auto remote = recorderB->read([&] { return recorderB->channels.front(); });
  remote->setDelegate(channelsB);
  ASSERT_TRUE(signal.waitUntil([&] { return channel->readyState() == RTCDataChannelState::open; }));
  const int before = openSockets();

  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const auto ufrag = testing::iceUfrag(a->localDescription());
    a->restartIce();
    negotiate();
    ASSERT_NE(testing::iceUfrag(a->localDescription()), ufrag);
    const auto message = "after restart " + std::to_string(restart);
    ASSERT_TRUE(channel->sendData(RTCDataBuffer::text(message)));
    ASSERT_TRUE(signal.waitUntil([&] {
      trickle();
      const auto received = channelsB->received("_reliable");
      return !received.empty() && text(received.back()) == message;
    }, 20s));
  }
  // The earlier sessions' sockets go once the new session carries the connection.
  int after = openSockets();
  signal.waitUntil([&] {
    trickle();
    after = openSockets();
    return after <= before;
  }, 20s, 200ms);
  EXPECT_LE(after, before) << "sockets before the restarts: " << before;
  ASSERT_TRUE(channel->sendData(RTCDataBuffer::text("still there")));
  EXPECT_TRUE(signal.waitUntil([&] {
    const auto received = channelsB->received("_reliable");
    return !received.empty() && text(received.back()) == "still there";
  }));
}


// Set in the process that LoopbackIsGatheredOnlyWhereItIsTheOnlyNetwork starts in a namespace with
// a network besides loopback.
constexpr const char* kBesideAnotherNetwork = "PELORIX_TEST_BESIDE_ANOTHER_NETWORK";
constexpr const char* kOtherNetworkAddress = "10.213.0.1";

// The addresses of the candidates a fresh connection gathers to the end (gathering once).
std::set<std::string> gatheredAddresses(RTCPeerConnectionFactory& factory, Signal& signal) {
  auto configuration = loopbackConfiguration();
  configuration.continualGatheringPolicy = RTCContinualGatheringPolicy::gatherOnce;
  auto recorder = std::make_shared<PeerRecorder>(signal);
  auto pc = factory.peerConnection(configuration, pcConstraints(), recorder);
  std::set<std::string> addresses;
  if (!pc || !pc->dataChannel("probe", RTCDataChannelConfiguration())) {
    ADD_FAILURE() << "no connection or channel";
    return addresses;
  }
  auto offer = createDescription(*pc, true);
  EXPECT_EQ(apply(*pc, offer, true), nullptr);
  EXPECT_TRUE(signal.waitUntil([&] { return pc->iceGatheringState() == RTCIceGatheringState::complete; }));
  for (const auto& candidate : recorder->takeCandidates()) {
    // "candidate:<foundation> <component> <protocol> <priority> <address> <port> typ ..."
    std::istringstream fields(candidate.sdp);
    std::string field, address;
    for (int i = 0; i < 5 && fields >> field; ++i) address = field;
    addresses.insert(address);
  }
  pc->close();
  return addresses;
}

std::string joined(const std::set<std::string>& values) {
  std::string text;
  for (const auto& v : values) text += (text.empty() ? "" : " ") + v;
  return text;
}

// Where loopback is the only network, candidates are gathered on it (two peers on the host connect
// through it); beside another network none are: a socket bound to loopback cannot reach any other
// host, and each of its tries to would fail.
TEST_F(PeerConnectionLoopbackTest, LoopbackIsGatheredOnlyWhereItIsTheOnlyNetwork) {
  const auto addresses = gatheredAddresses(*factory, signal);
  const auto onLoopback = [](const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; };
  if (std::getenv(kBesideAnotherNetwork)) {
    EXPECT_EQ(addresses.count(kOtherNetworkAddress), 1u) << joined(addresses);
    EXPECT_TRUE(std::none_of(addresses.begin(), addresses.end(), onLoopback)) << joined(addresses);
    return;
  }
  if (RTCPeerConnectionFactory::hasNetworkBesidesLoopback()) {
    GTEST_SKIP() << "runs in a network namespace with loopback only, as the suite's runner makes";
  }
  EXPECT_EQ(addresses.count("127.0.0.1"), 1u) << joined(addresses);

  // The same in a namespace of its own that has a link beside loopback (a pair of virtual
  // Ethernet interfaces, one with an address): this test again, in a process of its own.
  const std::string script =
      std::string("ip link set lo up && ip link add pelorix0 type veth peer name pelorix1 && ") +
      "ip addr add " + kOtherNetworkAddress + "/24 dev pelorix0 && ip link set pelorix0 up && ip link set pelorix1 up && " +
      "exec \"$0\" --gtest_filter=PeerConnectionLoopbackTest.LoopbackIsGatheredOnlyWhereItIsTheOnlyNetwork";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::unique_ptr<pelorix::testing::ChildProcess> child;
  try {
    child = std::make_unique<pelorix::testing::ChildProcess>(std::vector<std::string>{"/usr/bin/env", "unshare", "-n", "bash", "-c", script, self},
                                                             std::map<std::string, std::string>{{kBesideAnotherNetwork, "1"}});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot start a process in a namespace of its own: " << e.what();
  }
  const auto exit = child->waitForExit(60);
  ASSERT_TRUE(exit.has_value()) << child->transcript();
  if (*exit != 0 && child->outputLines().empty()) GTEST_SKIP() << "no namespace with a link here:\n" << child->transcript();
  EXPECT_EQ(*exit, 0) << child->transcript();
}

}  // namespace
}  // namespace platform::webrtc
