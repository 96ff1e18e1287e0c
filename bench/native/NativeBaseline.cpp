/*
 * Connects two libwebrtc peers inside one process, with no signalling server, and measures or
 * counts what passes between them or through a video source. The helpers turn libwebrtc's
 * callbacks into blocking calls, so an offer and answer exchange reads as a straight sequence,
 * while candidates go from one peer's callback directly into the other. A shared Waiter lets the
 * calling thread sleep until the peers report connected or a first frame arrives. The two counter
 * classes need no connection: they attach a counting sink to a source and report how many frames
 * reached it.
 */
#include "bench/native/NativeBaseline.h"

#include <condition_variable>
#include <future>
#include <thread>

#include "api/jsep.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc_base/time_utils.h"
#include "api/video/nv12_buffer.h"
#include "platform/avfoundation/SyntheticScene.h"
#include "platform/webrtc/native/Native.h"

namespace platform::webrtc {

// Reaches the factory's native objects (declared here, defined with the factory).
::webrtc::PeerConnectionFactoryInterface& nativeFactory(RTCPeerConnectionFactory& factory);

namespace baseline {
namespace {

// Couples one mutex and condition variable for both peers of a pair, so a single wait can cover a
// condition on the two of them.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  template <class P>
  bool wait(P pred, std::chrono::milliseconds bound) {
    std::unique_lock lock(m);
    // Returns the predicate's last value, so false means that the bound ran out with the condition
    // still unmet.
    return cv.wait_for(lock, bound, pred);
  }
  void notify() {
    // The connected flags are set outside this mutex. Taking it before notifying keeps the signal
    // from falling between a waiter's check of its predicate and its going to sleep, where it
    // would be lost.
    std::lock_guard lock(m);
    cv.notify_all();
  }
};

// Observer and holder of one end of the pair; other points to the opposite connection without
// owning it.
class Peer : public ::webrtc::PeerConnectionObserver {
 public:
  explicit Peer(Waiter& w) : waiter_(w) {}
  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    if (s == ::webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) {
      connected = true;
      waiter_.notify();
    }
  }
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override {
    std::string line;
    c->ToString(&line);
    // The candidate belongs to the caller and is only lent for this call, so an own copy is built
    // from its text for AddIceCandidate to take over.
    auto copy = std::unique_ptr<::webrtc::IceCandidateInterface>(
        ::webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), line, nullptr));
    if (other && copy) other->AddIceCandidate(std::move(copy), [](::webrtc::RTCError) {});
  }
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
  ::webrtc::PeerConnectionInterface* other = nullptr;
  std::atomic<bool> connected{false};

 private:
  Waiter& waiter_;
};

class DescriptionObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  // Passes ownership of the raw pointer through the promise; create wraps it in a unique_ptr.
  void OnSuccess(::webrtc::SessionDescriptionInterface* d) override { promise.set_value(d); }
  void OnFailure(::webrtc::RTCError) override { promise.set_value(nullptr); }
  std::promise<::webrtc::SessionDescriptionInterface*> promise;
};

class SetObserver : public ::webrtc::SetLocalDescriptionObserverInterface,
                    public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  // Signals only that the step has ended and drops its result. A refused description therefore
  // shows up later, as a wait that runs out.
  void OnSetLocalDescriptionComplete(::webrtc::RTCError) override { promise.set_value(); }
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError) override { promise.set_value(); }
  std::promise<void> promise;
};

// Starts the request and blocks until its callback fires. It must not be called on libwebrtc's
// signalling thread, where that callback runs, or the wait would never end. A failure comes back
// as null.
std::unique_ptr<::webrtc::SessionDescriptionInterface> create(::webrtc::PeerConnectionInterface& pc, bool offer) {
  auto o = rtc::make_ref_counted<DescriptionObserver>();
  auto f = o->promise.get_future();
  if (offer) {
    pc.CreateOffer(o.get(), {});
  } else {
    pc.CreateAnswer(o.get(), {});
  }
  return std::unique_ptr<::webrtc::SessionDescriptionInterface>(f.get());
}

// Copies by way of the SDP text. Each description is needed twice, as local on one side and remote
// on the other, and setting it gives the object away.
std::unique_ptr<::webrtc::SessionDescriptionInterface> clone(const ::webrtc::SessionDescriptionInterface& d) {
  std::string sdp;
  d.ToString(&sdp);
  return ::webrtc::CreateSessionDescription(d.GetType(), sdp);
}

void setLocal(::webrtc::PeerConnectionInterface& pc, std::unique_ptr<::webrtc::SessionDescriptionInterface> d) {
  auto o = rtc::make_ref_counted<SetObserver>();
  auto f = o->promise.get_future();
  pc.SetLocalDescription(std::move(d), o);
  // Waits for completion, so that the next step of the exchange finds this description applied.
  // The local reference keeps the observer alive until then.
  f.get();
}

void setRemote(::webrtc::PeerConnectionInterface& pc, std::unique_ptr<::webrtc::SessionDescriptionInterface> d) {
  auto o = rtc::make_ref_counted<SetObserver>();
  auto f = o->promise.get_future();
  pc.SetRemoteDescription(std::move(d), o);
  f.get();
}

}  // namespace

// Returns true if both ends report connected. The bound covers only the final wait; the
// negotiation before it blocks without a limit of its own.
bool connectNativeLoopbackPair(RTCPeerConnectionFactory& factory, std::chrono::milliseconds bound) {
  Waiter waiter;
  Peer a(waiter), b(waiter);
  ::webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
  auto& native = nativeFactory(factory);
  a.pc = native.CreatePeerConnectionOrError(config, ::webrtc::PeerConnectionDependencies(&a)).MoveValue();
  b.pc = native.CreatePeerConnectionOrError(config, ::webrtc::PeerConnectionDependencies(&b)).MoveValue();
  // Linked before any description is set, because setting a local one starts gathering and the
  // candidates need somewhere to go.
  a.other = b.pc.get();
  b.other = a.pc.get();
  ::webrtc::DataChannelInit init;
  // Gives the offer something to negotiate: with neither media nor a data channel there would be
  // no transport to connect.
  a.pc->CreateDataChannelOrError("_reliable", &init);
  auto offer = create(*a.pc, true);
  // The copy has to be made before setLocal takes the original.
  auto offerCopy = clone(*offer);
  setLocal(*a.pc, std::move(offer));
  setRemote(*b.pc, std::move(offerCopy));
  auto answer = create(*b.pc, false);
  auto answerCopy = clone(*answer);
  setLocal(*b.pc, std::move(answer));
  setRemote(*a.pc, std::move(answerCopy));
  const bool ok = waiter.wait([&] { return a.connected && b.connected; }, bound);
  // Both observers and the waiter are locals, so the connections are closed first to end their
  // callbacks.
  a.pc->Close();
  b.pc->Close();
  return ok;
}

namespace {
// The plain libwebrtc source a capturer on the native API drives.
class BareSource : public rtc::AdaptedVideoTrackSource {
 public:
  // An alignment of 1 puts no constraint on adapted sizes. The using lines below make the base
  // class's protected AdaptFrame and OnFrame callable from outside.
  BareSource() : rtc::AdaptedVideoTrackSource(1) {}
  using rtc::AdaptedVideoTrackSource::AdaptFrame;
  using rtc::AdaptedVideoTrackSource::OnFrame;
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
};

class CountingSink : public rtc::VideoSinkInterface<::webrtc::VideoFrame> {
 public:
  void OnFrame(const ::webrtc::VideoFrame&) override { ++count; }
  // Atomic because frames may be delivered on one thread while the count is read on another.
  std::atomic<int> count{0};
};

// The receiving peer: attaches a sink to the first remote video track and notes the time of its
// first frame.
class ReceivingPeer : public Peer, public rtc::VideoSinkInterface<::webrtc::VideoFrame> {
 public:
  explicit ReceivingPeer(Waiter& w) : Peer(w), waiter_(w) {}
  void OnTrack(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    // Audio tracks are passed over.
    if (!track || track->kind() != ::webrtc::MediaStreamTrackInterface::kVideoKind) return;
    video = rtc::scoped_refptr<::webrtc::VideoTrackInterface>(static_cast<::webrtc::VideoTrackInterface*>(track.get()));
    // Decoded frames now go straight to this object. The stored track reference is what allows the
    // sink to be removed later.
    video->AddOrUpdateSink(this, rtc::VideoSinkWants());
  }
  void OnFrame(const ::webrtc::VideoFrame&) override {
    // Frames come on a libwebrtc thread while the measuring thread reads first, so both hold the
    // waiter's mutex. Only the first frame sets the time; later ones leave it alone.
    std::lock_guard lock(waiter_.m);
    if (!first) first = std::chrono::steady_clock::now();
    waiter_.cv.notify_all();
  }
  rtc::scoped_refptr<::webrtc::VideoTrackInterface> video;
  std::optional<std::chrono::steady_clock::time_point> first;  // under the waiter's mutex

 private:
  Waiter& waiter_;
};

// Runs one full offer and answer exchange. It can be repeated on the same pair, which is how a
// track is added to a connection that is already up.
void negotiate(::webrtc::PeerConnectionInterface& offerer, ::webrtc::PeerConnectionInterface& answerer) {
  auto offer = create(offerer, true);
  auto offerCopy = clone(*offer);
  setLocal(offerer, std::move(offer));
  setRemote(answerer, std::move(offerCopy));
  auto answer = create(answerer, false);
  auto answerCopy = clone(*answer);
  setLocal(answerer, std::move(answer));
  setRemote(offerer, std::move(answerCopy));
}
}  // namespace

// Times the path from creating a video track to its first frame at the receiver, second
// negotiation included. The pair is connected beforehand over a data channel, so connection setup
// is not counted. The bound applies to each of the two waits: with 5000 ms they can take 10
// seconds together. Either one running out gives nullopt.
std::optional<std::chrono::microseconds> nativeFirstFrame(RTCPeerConnectionFactory& factory,
                                                          std::chrono::milliseconds bound) {
  Waiter waiter;
  Peer a(waiter);
  ReceivingPeer b(waiter);
  ::webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
  auto& native = nativeFactory(factory);
  a.pc = native.CreatePeerConnectionOrError(config, ::webrtc::PeerConnectionDependencies(&a)).MoveValue();
  b.pc = native.CreatePeerConnectionOrError(config, ::webrtc::PeerConnectionDependencies(&b)).MoveValue();
  a.other = b.pc.get();
  b.other = a.pc.get();
  ::webrtc::DataChannelInit init;
  a.pc->CreateDataChannelOrError("_reliable", &init);
  negotiate(*a.pc, *b.pc);
  std::optional<std::chrono::microseconds> result;
  if (waiter.wait([&] { return a.connected && b.connected; }, bound)) {
    // The camera's feed: the synthetic cameras' moving scene, drawn as NV12 1280x720 into a new
    // buffer every 33 ms from its own thread, from before the track is added (the room's camera
    // runs before its publish too). Its key frames cost what the camera's do; a black picture
    // would encode to almost nothing and make the floor unfairly fast.
    auto source = rtc::make_ref_counted<BareSource>();
    // Atomic, as the feeder thread reads it while this thread clears it.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      avfoundation::SyntheticScene scene(1280, 720);
      const auto began = std::chrono::steady_clock::now();
      while (feeding) {
        const int64_t now = rtc::TimeMicros();
        int w = 0, h = 0, cw = 0, ch = 0, cx = 0, cy = 0;
        // False means that the source does not want this frame, for instance while no sink is
        // attached, and the drawing is skipped as well.
        if (source->AdaptFrame(1280, 720, now, &w, &h, &cw, &ch, &cx, &cy)) {
          // A new buffer each time, because the encoder may still hold the previous frame and
          // drawing over it would change that picture.
          auto buffer = ::webrtc::NV12Buffer::Create(1280, 720);
          scene.renderNV12(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                           buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataUV(), buffer->StrideUV());
          source->OnFrame(::webrtc::VideoFrame::Builder()
                              .set_video_frame_buffer(buffer)
                              .set_rotation(::webrtc::kVideoRotation_0)
                              .set_timestamp_us(now)
                              .build());
        }
        // The sleep comes on top of the drawing time, so the rate stays below 1000 / 33, about 30
        // frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
    // Taken before the track exists, so its creation, AddTrack and the negotiation all count.
    const auto start = std::chrono::steady_clock::now();
    auto track = native.CreateVideoTrack("camera", source.get());
    // Sent at its size from the first frame: with libwebrtc's default (balanced) preference a single
    // 720p stream at the 300 kbps start rate has its first frames dropped as too large and is scaled
    // down, which costs a few hundred milliseconds the room's simulcast layers do not pay. The floor
    // is the quickest bare path, so it does not pay them either.
    auto added = a.pc->AddTrack(track, {"stream"});
    if (added.ok()) {
      // SetParameters accepts only parameters obtained from a preceding GetParameters, hence read,
      // change and write back. It is done before negotiating so that it already holds for the
      // first frame.
      auto parameters = added.value()->GetParameters();
      parameters.degradation_preference = ::webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
      added.value()->SetParameters(parameters);
    }
    negotiate(*a.pc, *b.pc);
    {
      // Waits on the condition variable directly instead of through Waiter::wait, so that first is
      // still read under the mutex afterwards. A frame 84.2 ms after start gives 84200.
      std::unique_lock lock(waiter.m);
      if (waiter.cv.wait_for(lock, bound, [&] { return b.first.has_value(); })) {
        result = std::chrono::duration_cast<std::chrono::microseconds>(*b.first - start);
      }
    }
    // The feeder uses locals of this block by reference, so it has to finish before they go. The
    // join may wait for one last drawing and sleep.
    feeding = false;
    feeder.join();
    // The track would otherwise keep a pointer to a receiver that is about to be destroyed.
    if (b.video) b.video->RemoveSink(&b);
  }
  a.pc->Close();
  b.pc->Close();
  return result;
}

struct NativeFrameSource::Impl {
  rtc::scoped_refptr<BareSource> source = rtc::make_ref_counted<BareSource>();
  // One buffer serves every push and is never written after construction, so the cost of a push
  // contains no allocation or drawing of pixels.
  rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer;
  CountingSink sink;
};

NativeFrameSource::NativeFrameSource(int width, int height, bool nv12) : impl_(std::make_unique<Impl>()) {
  if (nv12) {
    impl_->buffer = ::webrtc::NV12Buffer::Create(width, height);
  } else {
    auto i420 = ::webrtc::I420Buffer::Create(width, height);
    ::webrtc::I420Buffer::SetBlack(i420.get());
    impl_->buffer = i420;
  }
  // The cast reaches the sink methods through the interface, where they are public. The sink has
  // to be attached, since a source without one turns frames away.
  static_cast<rtc::VideoSourceInterface<::webrtc::VideoFrame>&>(*impl_->source).AddOrUpdateSink(&impl_->sink, rtc::VideoSinkWants());
}

NativeFrameSource::~NativeFrameSource() {
  // Detached before Impl goes, as the source holds only a plain pointer to the sink.
  static_cast<rtc::VideoSourceInterface<::webrtc::VideoFrame>&>(*impl_->source).RemoveSink(&impl_->sink);
}

// Hands the frame to the sink on the calling thread, so delivered already includes it on return.
// The adapter's sizes are not used; its answer only decides whether the frame is sent.
void NativeFrameSource::pushFrame(int64_t timestampUs) {
  int w = 0, h = 0, cw = 0, ch = 0, cx = 0, cy = 0;
  const int width = impl_->buffer->width(), height = impl_->buffer->height();
  // Same steps a libwebrtc capturer takes: adapt, then deliver the frame.
  if (!impl_->source->AdaptFrame(width, height, timestampUs, &w, &h, &cw, &ch, &cx, &cy)) return;
  impl_->source->OnFrame(::webrtc::VideoFrame::Builder()
                             .set_video_frame_buffer(impl_->buffer)
                             .set_rotation(::webrtc::kVideoRotation_0)
                             .set_timestamp_us(timestampUs)
                             .build());
}

// Can be lower than the number of pushes, because frames refused by AdaptFrame never reach the
// sink.
int NativeFrameSource::delivered() const { return impl_->sink.count; }

struct SourceSinkCounter::Impl {
  // Shared ownership keeps the source alive until the destructor has detached the sink from its
  // adapter.
  std::shared_ptr<RTCVideoSource> source;
  CountingSink sink;
};

SourceSinkCounter::SourceSinkCounter(std::shared_ptr<RTCVideoSource> source) : impl_(std::make_unique<Impl>()) {
  // The source must not be null. It is stored first and then used through impl_, because the
  // parameter is empty after the move.
  impl_->source = std::move(source);
  static_cast<rtc::VideoSourceInterface<::webrtc::VideoFrame>&>(*impl_->source->impl().adapter)
      .AddOrUpdateSink(&impl_->sink, rtc::VideoSinkWants());
}

SourceSinkCounter::~SourceSinkCounter() {
  // Ends delivery before the sink is destroyed; the source itself may live on with other owners.
  static_cast<rtc::VideoSourceInterface<::webrtc::VideoFrame>&>(*impl_->source->impl().adapter).RemoveSink(&impl_->sink);
}

int SourceSinkCounter::delivered() const { return impl_->sink.count; }

}  // namespace baseline
}  // namespace platform::webrtc
