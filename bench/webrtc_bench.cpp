// WebRTC layer against the native floor: connecting two peer connections on loopback, and
// handing a 1280x720 frame to a video source.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "bench/native/NativeBaseline.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace {

using namespace platform::webrtc;
using namespace std::chrono_literals;

// The object is built on the first call and handed to every benchmark here that needs a factory,
// so whichever runs first pays for its construction. It is never deleted, so no destructor runs
// for it at process exit.
RTCPeerConnectionFactory& sharedFactory() {
  static auto* factory = new RTCPeerConnectionFactory();  // one per process, like the room client's
  return *factory;
}

// Delegate for one end of a pair: it passes each ICE candidate straight to the other connection
// and counts arrivals in the connected state. The link to the other end is weak, so a waiter
// doesn't keep that connection alive, and a candidate that comes after it is gone is dropped.
class ConnectWaiter : public RTCPeerConnectionDelegate {
 public:
  void peerConnectionDidChangeConnectionState(const PeerConnection&, RTCPeerConnectionState s) override {
    if (s != RTCPeerConnectionState::connected) return;
    std::lock_guard lock(mutex);
    ++connected;
    cv.notify_all();
  }
  void peerConnectionDidGenerateIceCandidate(const PeerConnection&, const RTCIceCandidate& c) override {
    if (auto o = other.lock()) o->addIceCandidate(c, nullptr);
  }
  std::weak_ptr<RTCPeerConnection> other;
  std::mutex mutex;
  std::condition_variable cv;
  int connected = 0;
};

// Turns the callback API into a blocking call. The promise lives on this stack frame and is
// captured by reference, which holds because get() doesn't return before the handler has set it.
// An error is not passed on: the caller gets a default-constructed description.
RTCSessionDescription describe(RTCPeerConnection& pc, bool offer) {
  std::promise<RTCSessionDescription> p;
  auto handler = [&p](std::optional<RTCSessionDescription> d, std::exception_ptr) { p.set_value(d.value_or(RTCSessionDescription())); };
  offer ? pc.offer({}, handler) : pc.answer({}, handler);
  return p.get_future().get();
}

// Blocks until the description has been processed. The error is discarded, so a refused
// description shows up only later, as a pair that doesn't connect in time.
void apply(RTCPeerConnection& pc, const RTCSessionDescription& d, bool local) {
  std::promise<void> p;
  auto handler = [&p](std::exception_ptr) { p.set_value(); };
  local ? pc.setLocalDescription(d, handler) : pc.setRemoteDescription(d, handler);
  p.get_future().get();
}

void BM_ConnectLoopbackPair(benchmark::State& state) {
  auto& factory = sharedFactory();
  for (auto _ : state) {
    auto waiterA = std::make_shared<ConnectWaiter>();
    auto waiterB = std::make_shared<ConnectWaiter>();
    RTCConfiguration config;
    auto a = factory.peerConnection(config, {}, waiterA);
    auto b = factory.peerConnection(config, {}, waiterB);
    // The ends are linked before any description is set, because gathering starts with the local
    // description and a candidate arriving while the link is empty would be lost.
    waiterA->other = b;
    waiterB->other = a;
    // Without a data channel or media the offer would have nothing to negotiate, and no transport
    // would be set up.
    a->dataChannel("_reliable", RTCDataChannelConfiguration());
    auto offer = describe(*a, true);
    apply(*a, offer, true);
    apply(*b, offer, false);
    auto answer = describe(*b, false);
    apply(*b, answer, true);
    apply(*a, answer, false);
    // A connection may already be up by now; the predicate is checked before sleeping, so that
    // case returns at once.
    for (auto* w : {waiterA.get(), waiterB.get()}) {
      std::unique_lock lock(w->mutex);
      if (!w->cv.wait_for(lock, 20s, [w] { return w->connected > 0; })) state.SkipWithError("did not connect");
    }
    a->close();
    b->close();
  }
}
// Wall-clock time is used because the negotiation runs largely on other threads, while the calling
// thread mostly sleeps.
BENCHMARK(BM_ConnectLoopbackPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Floor_ConnectLoopbackPair(benchmark::State& state) {
  auto& factory = sharedFactory();
  for (auto _ : state) {
    if (!baseline::connectNativeLoopbackPair(factory, 20s)) state.SkipWithError("did not connect");
  }
}
BENCHMARK(BM_Floor_ConnectLoopbackPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

class CountingRenderer : public RTCVideoRenderer {
 public:
  void renderFrame(const std::optional<RTCVideoFrame>&) override { ++frames; }
  std::atomic<int> frames{0};
};

// A prepared 1280x720 frame handed to the layer's video source, with one renderer attached to
// a track of that source (so the frame really travels to a sink).
void BM_VideoSourceFrame720p(benchmark::State& state) {
  auto& factory = sharedFactory();
  auto source = factory.videoSource();
  auto track = factory.videoTrack(source, "bench");
  auto renderer = std::make_shared<CountingRenderer>();
  track->add(renderer);
  auto capturer = std::make_shared<RTCVideoCapturer>(source);
  // One buffer serves every iteration, so allocating it stays outside the measurement.
  auto buffer = RTCI420Buffer::create(1280, 720);
  int64_t ns = 0;
  for (auto _ : state) {
    // Timestamps advance by a thirtieth of a second per frame without any sleeping: after three
    // iterations ns is 99,999,999, however fast the loop ran.
    ns += 33'333'333;
    source->capturer(capturer, RTCVideoFrame(buffer, RTCVideoRotation::rotation0, ns));
  }
  track->remove(renderer);
  if (renderer->frames == 0) state.SkipWithError("no frame delivered");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VideoSourceFrame720p);

void BM_Floor_VideoSourceFrame720p(benchmark::State& state) {
  baseline::NativeFrameSource source(1280, 720);
  int64_t us = 0;
  for (auto _ : state) {
    us += 33'333;
    source.pushFrame(us);
  }
  if (source.delivered() == 0) state.SkipWithError("no frame delivered");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_VideoSourceFrame720p);

}  // namespace
