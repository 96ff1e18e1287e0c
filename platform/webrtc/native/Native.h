#pragma once
// Internal to platform/webrtc: the libwebrtc side of the layer's objects. Included only by the
// layer's own .cpp files; nothing outside platform/webrtc may include it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "api/video/video_frame_buffer.h"
#include "api/notifier.h"
#include "media/base/video_adapter.h"
#include "media/base/video_broadcaster.h"
#include "rtc_base/ref_counted_object.h"
#include "rtc_base/thread.h"

#include "platform/webrtc/RTCAudioDeviceModule.h"
#include "platform/webrtc/RTCDataChannel.h"
#include "platform/webrtc/RTCError.h"
#include "platform/webrtc/RTCMediaSource.h"
#include "platform/webrtc/RTCMediaStream.h"
#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCPeerConnection.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "platform/webrtc/RTCRtpParameters.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCRtpTransceiver.h"
#include "platform/webrtc/RTCVideoCodecFactory.h"
#include "platform/webrtc/RTCVideoFrame.h"
#include "platform/webrtc/RTCVideoFrameBuffer.h"

namespace platform::webrtc {

// ---- video frames -------------------------------------------------------------------------

struct RTCVideoFrameBuffer::Native {
  rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer;
  rtc::scoped_refptr<::webrtc::I420Buffer> writableI420;  // set when we own the planes
  rtc::scoped_refptr<::webrtc::NV12Buffer> writableNV12;
  // writableNV12 with its reference count in view (not owning); set by RTCNV12Buffer::create(w, h).
  const rtc::RefCountedObject<::webrtc::NV12Buffer>* countedNV12 = nullptr;
};

// libwebrtc's buffer for any RTCVideoFrameBuffer (converting foreign buffers to I420).
rtc::scoped_refptr<::webrtc::VideoFrameBuffer> toNativeBuffer(const RTCVideoFrameBuffer& buffer);
std::shared_ptr<RTCVideoFrameBuffer> fromNativeBuffer(rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer);
RTCVideoFrame fromNativeFrame(const ::webrtc::VideoFrame& frame);

// ---- sources ------------------------------------------------------------------------------

// A local video source: capturers hand it frames on their own threads, several at once if they
// like. Sinks are added and removed on libwebrtc's worker thread (or the track's caller); frames
// are adapted and broadcast on the thread that delivers them.
//
// The adaptation (the capturer's output format request and the sinks' wants: a pixel budget, a
// frame-rate limit, an alignment) runs through libwebrtc's VideoAdapter only while something asks
// for it; a source that nobody constrains sends its frames at their own size and rate without it.
// The state a frame reads (whether any sink wants frames, whether rotation is applied, whether the
// adapter is needed) is kept in atomics that sink changes update, so a frame takes the adapter's
// lock (when adapting) and the broadcaster's lock, nothing more.
class VideoSourceAdapter : public ::webrtc::Notifier<::webrtc::VideoTrackSourceInterface> {
 public:
  explicit VideoSourceAdapter(bool screencast) : videoAdapter_(1), screencast_(screencast) {}
  void deliver(const RTCVideoFrame& frame);
  void deliver(RTCBorrowedNV12Planes& planes, RTCVideoRotation rotation, int64_t timeStampNs);
  void adaptOutputFormat(int width, int height, int fps);

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }
  bool GetStats(Stats* stats) override;

  void AddOrUpdateSink(rtc::VideoSinkInterface<::webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<::webrtc::VideoFrame>* sink) override;
  void ProcessConstraints(const ::webrtc::VideoTrackSourceConstraints& constraints) override {
    broadcaster_.ProcessConstraints(constraints);
  }
  bool SupportsEncodedOutput() const override { return false; }
  void GenerateKeyFrame() override {}
  void AddEncodedSink(rtc::VideoSinkInterface<::webrtc::RecordableEncodedFrame>*) override {}
  void RemoveEncodedSink(rtc::VideoSinkInterface<::webrtc::RecordableEncodedFrame>*) override {}

 private:
  // A wrapper of borrowed NV12 planes that no frame holds any more, kept for the next frame so a
  // frame that every sink let go of costs no allocation. Taken and given back under a try-lock:
  // two threads delivering at once simply make their own.
  rtc::scoped_refptr<::webrtc::VideoFrameBuffer> takeIdleBorrowed();
  void keepIdleBorrowed(rtc::scoped_refptr<::webrtc::VideoFrameBuffer> buffer);
  // Adapts and broadcasts: `buffer` is `frameSize`'s frame (`makeBuffer()` makes it, after the rate limit).
  template <class MakeBuffer>
  void adaptAndBroadcast(int width, int height, RTCVideoRotation rotation, int64_t timeStampNs, MakeBuffer&& makeBuffer);
  // The sinks' combined wants after a change of the sinks: handed to the adapter, and the frame
  // path's flags brought up to date.
  void sinksChanged();
  void broadcast(const ::webrtc::VideoFrame& frame);

  cricket::VideoAdapter videoAdapter_;
  rtc::VideoBroadcaster broadcaster_;
  const bool screencast_;
  std::mutex sinksMutex_;                     // orders sink changes with the flags they set
  std::atomic<bool> frameWanted_{false};      // some sink wants frames
  std::atomic<bool> applyRotation_{false};    // some sink wants frames upright
  std::atomic<bool> sinksConstrain_{false};   // the sinks' wants limit size, rate or alignment
  std::atomic<bool> formatRequested_{false};  // an output format was asked for (adaptOutputFormat)
  std::atomic<uint64_t> lastInputSize_{0};    // width << 32 | height of the last frame in; 0: none yet
  std::atomic<bool> idleBorrowedBusy_{false};
  rtc::scoped_refptr<::webrtc::VideoFrameBuffer> idleBorrowed_;  // guarded by idleBorrowedBusy_
};

struct RTCVideoSource::Impl {
  rtc::scoped_refptr<VideoSourceAdapter> adapter;
};

struct RTCAudioSource::Impl {
  rtc::scoped_refptr<::webrtc::AudioSourceInterface> source;
  std::atomic<double> volume{1.0};
};

// ---- tracks and streams -------------------------------------------------------------------

class RendererSink;

struct RTCMediaStreamTrack::Impl {
  rtc::scoped_refptr<::webrtc::MediaStreamTrackInterface> track;
  std::shared_ptr<RTCVideoSource> videoSource;  // local video tracks
  std::shared_ptr<RTCAudioSource> audioSource;  // audio tracks (local or the remote source)
  std::mutex mutex;
  std::vector<std::unique_ptr<RendererSink>> sinks;  // guarded by mutex
  bool shouldReceive = true;                         // guarded by mutex
};

// The one wrapper of a libwebrtc track (made on first use); null for a null track.
std::shared_ptr<RTCMediaStreamTrack> wrapTrack(rtc::scoped_refptr<::webrtc::MediaStreamTrackInterface> track,
                                               std::shared_ptr<RTCVideoSource> videoSource = nullptr,
                                               std::shared_ptr<RTCAudioSource> audioSource = nullptr);

struct RTCMediaStream::Impl {
  rtc::scoped_refptr<::webrtc::MediaStreamInterface> stream;
};
std::shared_ptr<RTCMediaStream> wrapStream(rtc::scoped_refptr<::webrtc::MediaStreamInterface> stream);

// ---- RTP ----------------------------------------------------------------------------------

struct RTCRtpSender::Impl {
  rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender;
};
struct RTCRtpReceiver::Impl {
  rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver;
};
struct RTCRtpTransceiver::Impl {
  rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver;
};

std::shared_ptr<RTCRtpSender> wrapSender(rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender);
std::shared_ptr<RTCRtpReceiver> wrapReceiver(rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver);
std::shared_ptr<RTCRtpTransceiver> wrapTransceiver(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> t);

::webrtc::RtpEncodingParameters toNative(const RTCRtpEncodingParameters& e);
RTCRtpEncodingParameters fromNative(const ::webrtc::RtpEncodingParameters& e);
RTCRtpParameters fromNative(const ::webrtc::RtpParameters& p);
void applyTo(const RTCRtpParameters& p, ::webrtc::RtpParameters& native);
::webrtc::RtpTransceiverDirection toNative(RTCRtpTransceiverDirection d);
RTCRtpTransceiverDirection fromNative(::webrtc::RtpTransceiverDirection d);
std::exception_ptr toException(const ::webrtc::RTCError& error);

// ---- data channels ------------------------------------------------------------------------

class DataChannelObserverAdapter;

struct RTCDataChannel::Impl {
  rtc::scoped_refptr<::webrtc::DataChannelInterface> channel;
  std::unique_ptr<DataChannelObserverAdapter> observer;
};
std::shared_ptr<RTCDataChannel> wrapDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel);

// ---- audio device -------------------------------------------------------------------------

struct AudioDeviceCounters {
  std::atomic<bool> recording{false};
  std::atomic<bool> playing{false};
  std::atomic<uint64_t> recordedFrames{0};
  std::atomic<uint64_t> playedFrames{0};
  std::atomic<uint64_t> playedNonSilentFrames{0};
  std::atomic<double> toneHz{440.0};
  std::atomic<bool> capturesAudio{true};
};

struct RTCAudioDeviceModule::Impl {
  std::shared_ptr<AudioDeviceCounters> counters;
};

// Our own audio device (see RTCAudioDeviceModule.h). Create and release on the worker thread.
rtc::scoped_refptr<::webrtc::AudioDeviceModule> createSyntheticAudioDevice(std::shared_ptr<AudioDeviceCounters> c);

// ---- codec factories ----------------------------------------------------------------------

struct RTCVideoEncoderFactory::Native {
  // Creates the encoder for one format of the owner's supported codecs.
  std::function<std::unique_ptr<::webrtc::VideoEncoder>(const ::webrtc::SdpVideoFormat&)> create;
};
struct RTCVideoDecoderFactory::Native {
  std::function<std::unique_ptr<::webrtc::VideoDecoder>(const ::webrtc::SdpVideoFormat&)> create;
};

// libwebrtc factories that answer with the given object's codecs and create through it.
std::unique_ptr<::webrtc::VideoEncoderFactory> makeNativeEncoderFactory(std::shared_ptr<RTCVideoEncoderFactory> f);
std::unique_ptr<::webrtc::VideoDecoderFactory> makeNativeDecoderFactory(std::shared_ptr<RTCVideoDecoderFactory> f);

// ---- peer connection ----------------------------------------------------------------------

class PeerConnectionObserverAdapter;

struct RTCPeerConnection::Impl {
  rtc::Thread* signalingThread = nullptr;
  rtc::Thread* networkThread = nullptr;
  std::unique_ptr<PeerConnectionObserverAdapter> observer;  // outlives pc
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
  std::atomic<bool> closed{false};
  bool decodeWithoutPlayoutDelay = false;  // as made
  bool sendWithoutPlayoutDelay = false;    // as made
  ~Impl();
};

::webrtc::PeerConnectionInterface::RTCConfiguration toNative(const RTCConfiguration& c);
RTCConfiguration fromNative(const ::webrtc::PeerConnectionInterface::RTCConfiguration& c);

// After an ICE restart, once the new session carries the connection: the earlier sessions'
// connections, ports and sockets go (on the network thread). Signalling thread.
void releaseEarlierIceSessions(RTCPeerConnection::Impl& impl);

std::shared_ptr<RTCPeerConnection> createPeerConnection(::webrtc::PeerConnectionFactoryInterface& factory,
                                                        rtc::Thread* signalingThread, rtc::Thread* networkThread,
                                                        const RTCConfiguration& configuration,
                                                        const RTCMediaConstraints& constraints,
                                                        std::weak_ptr<RTCPeerConnectionDelegate> delegate);

}  // namespace platform::webrtc
