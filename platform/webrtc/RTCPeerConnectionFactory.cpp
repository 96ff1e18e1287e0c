// The peer-connection factory, our synthetic audio device and the video codec factories.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media/engine/internal_decoder_factory.h"
#include "media/engine/internal_encoder_factory.h"
#include "media/engine/simulcast_encoder_adapter.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "platform/media/RealTimePacer.h"
#include "platform/webrtc/RTCCallbackLogger.h"
#include "platform/webrtc/RTCFreedMemory.h"
#include "platform/webrtc/native/Native.h"
#include "platform/webrtc/native/SharedTaskQueues.h"
#include "rtc_base/async_socket.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_factory.h"
#include "rtc_base/ssl_adapter.h"
#include "sdk/media_constraints.h"
#include "system_wrappers/include/field_trial.h"
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>

namespace {

// OpenSSL frees its global locks from an exit handler, while libwebrtc's network thread may still be
// hashing a certificate for a statistics request; that thread then crashes on a freed lock. Keep
// OpenSSL's state for the life of the process instead. Runs before main, ahead of any other use of
// OpenSSL, because only the first initialisation decides.
__attribute__((constructor)) void keepOpenSSLUntilProcessEnd() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace


namespace platform::webrtc {

// ======================================================================= audio codecs

namespace {

// Opus first (opus/48000/2 with "minptime=10;useinbandfec=1", as browsers offer it), then whatever
// libwebrtc's builtin factories offer. Debian's build leaves Opus out of the builtin ones, but
// every server of this protocol expects it, and the other codecs' fixed rates (PCMU's 64 kbit/s)
// are above the audio sender's maximum bit rate.
class OpusFirstAudioEncoderFactory : public ::webrtc::AudioEncoderFactory {
public:
    std::vector<::webrtc::AudioCodecSpec> GetSupportedEncoders() override {
        auto codecs = opus_->GetSupportedEncoders();
        for (auto& codec : builtin_->GetSupportedEncoders()) {
            if (!isOpus(codec.format)) codecs.push_back(std::move(codec));
        }
        return codecs;
    }
    absl::optional<::webrtc::AudioCodecInfo> QueryAudioEncoder(const ::webrtc::SdpAudioFormat& format) override {
        return isOpus(format) ? opus_->QueryAudioEncoder(format) : builtin_->QueryAudioEncoder(format);
    }
    std::unique_ptr<::webrtc::AudioEncoder> MakeAudioEncoder(int payloadType, const ::webrtc::SdpAudioFormat& format,
                                                             absl::optional<::webrtc::AudioCodecPairId> pair) override {
        return isOpus(format) ? opus_->MakeAudioEncoder(payloadType, format, pair)
                              : builtin_->MakeAudioEncoder(payloadType, format, pair);
    }

    static bool isOpus(const ::webrtc::SdpAudioFormat& format) { return absl::EqualsIgnoreCase(format.name, "opus"); }

private:
    rtc::scoped_refptr<::webrtc::AudioEncoderFactory> opus_ =
        ::webrtc::CreateAudioEncoderFactory<::webrtc::AudioEncoderOpus>();
    rtc::scoped_refptr<::webrtc::AudioEncoderFactory> builtin_ = ::webrtc::CreateBuiltinAudioEncoderFactory();
};

class OpusFirstAudioDecoderFactory : public ::webrtc::AudioDecoderFactory {
public:
    std::vector<::webrtc::AudioCodecSpec> GetSupportedDecoders() override {
        auto codecs = opus_->GetSupportedDecoders();
        for (auto& codec : builtin_->GetSupportedDecoders()) {
            if (!OpusFirstAudioEncoderFactory::isOpus(codec.format)) codecs.push_back(std::move(codec));
        }
        return codecs;
    }
    bool IsSupportedDecoder(const ::webrtc::SdpAudioFormat& format) override {
        return OpusFirstAudioEncoderFactory::isOpus(format) ? opus_->IsSupportedDecoder(format)
                                                            : builtin_->IsSupportedDecoder(format);
    }
    std::unique_ptr<::webrtc::AudioDecoder> MakeAudioDecoder(const ::webrtc::SdpAudioFormat& format,
                                                             absl::optional<::webrtc::AudioCodecPairId> pair) override {
        return OpusFirstAudioEncoderFactory::isOpus(format) ? opus_->MakeAudioDecoder(format, pair)
                                                            : builtin_->MakeAudioDecoder(format, pair);
    }

private:
    rtc::scoped_refptr<::webrtc::AudioDecoderFactory> opus_ =
        ::webrtc::CreateAudioDecoderFactory<::webrtc::AudioDecoderOpus>();
    rtc::scoped_refptr<::webrtc::AudioDecoderFactory> builtin_ = ::webrtc::CreateBuiltinAudioDecoderFactory();
};

}  // namespace

// ======================================================================= audio device

namespace {

// Records a tone and plays out into nowhere, paced by its own thread every 10 ms.
class SyntheticAudioDevice : public ::webrtc::AudioDeviceModule {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr size_t kFrameSamples = kSampleRate / 100;  // 10 ms, mono
  // How late the device thread may run and still deliver every frame it missed.
  static constexpr std::chrono::milliseconds kSlack{50};

  explicit SyntheticAudioDevice(std::shared_ptr<AudioDeviceCounters> counters) : counters_(std::move(counters)) {}
  ~SyntheticAudioDevice() override { stopThread(); }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    *layer = kDummyAudio;
    return 0;
  }
  int32_t RegisterAudioCallback(::webrtc::AudioTransport* transport) override {
    std::lock_guard lock(callbackMutex_);  // waits for a callback in progress
    transport_ = transport;
    return 0;
  }
  int32_t Init() override {
    initialized_ = true;
    return 0;
  }
  int32_t Terminate() override {
    stopThread();
    initialized_ = false;
    return 0;
  }
  bool Initialized() const override { return initialized_; }

  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t index, char name[::webrtc::kAdmMaxDeviceNameSize],
                            char guid[::webrtc::kAdmMaxGuidSize]) override {
    return deviceName(index, name, guid, "synthetic playout");
  }
  int32_t RecordingDeviceName(uint16_t index, char name[::webrtc::kAdmMaxDeviceNameSize],
                              char guid[::webrtc::kAdmMaxGuidSize]) override {
    return deviceName(index, name, guid, "synthetic recording");
  }
  int32_t SetPlayoutDevice(uint16_t index) override { return index == 0 ? 0 : -1; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t index) override { return index == 0 ? 0 : -1; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }

  int32_t PlayoutIsAvailable(bool* available) override { return yes(available); }
  int32_t InitPlayout() override {
    playoutInitialized_ = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override { return playoutInitialized_; }
  int32_t RecordingIsAvailable(bool* available) override { return yes(available); }
  int32_t InitRecording() override {
    recordingInitialized_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override { return recordingInitialized_; }

  int32_t StartPlayout() override {
    if (!playoutInitialized_) return -1;
    counters_->playing = true;
    ensureThread();
    return 0;
  }
  int32_t StopPlayout() override {
    counters_->playing = false;
    playoutInitialized_ = false;
    return 0;
  }
  bool Playing() const override { return counters_->playing; }
  int32_t StartRecording() override {
    if (!recordingInitialized_) return -1;
    counters_->recording = true;
    ensureThread();
    return 0;
  }
  int32_t StopRecording() override {
    counters_->recording = false;
    recordingInitialized_ = false;
    return 0;
  }
  bool Recording() const override { return counters_->recording; }

  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return no(available); }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override { return no(available); }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* available) override { return no(available); }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return no(available); }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override { return no(available); }
  int32_t SetStereoPlayout(bool enable) override { return enable ? -1 : 0; }
  int32_t StereoPlayout(bool* enabled) const override { return no(enabled); }
  int32_t StereoRecordingIsAvailable(bool* available) const override { return no(available); }
  int32_t SetStereoRecording(bool enable) override { return enable ? -1 : 0; }
  int32_t StereoRecording(bool* enabled) const override { return no(enabled); }
  int32_t PlayoutDelay(uint16_t* delayMs) const override {
    *delayMs = 0;
    return 0;
  }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

 private:
  static int32_t yes(bool* b) {
    *b = true;
    return 0;
  }
  static int32_t no(bool* b) {
    *b = false;
    return 0;
  }
  static int32_t deviceName(uint16_t index, char* name, char* guid, const char* text) {
    if (index != 0) return -1;
    std::snprintf(name, ::webrtc::kAdmMaxDeviceNameSize, "%s", text);
    if (guid) guid[0] = 0;
    return 0;
  }

  void ensureThread() {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void stopThread() {
    std::thread t;
    {
      std::lock_guard lock(threadMutex_);
      stop_ = true;
      t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable()) t.join();
  }

  // Paces 10 ms frames against the steady clock (waiting on a stop signal, not sleeping
  // blindly, so teardown is prompt). Like a sound card with a few frames of buffer, it makes up a
  // short delay of its thread and drops what a longer stall missed.
  void run() {
    using platform::media::RealTimePacer;
    RealTimePacer pacer(std::chrono::milliseconds(10), kSlack);
    pacer.restart(RealTimePacer::Clock::now() + std::chrono::milliseconds(10));
    std::vector<int16_t> record(kFrameSamples), play(kFrameSamples);
    double phase = 0;
    while (true) {
      {
        std::unique_lock lock(threadMutex_);
        if (wake_.wait_until(lock, pacer.due(), [this] { return stop_; })) return;
      }
      if (!pacer.take(RealTimePacer::Clock::now())) continue;
      std::lock_guard lock(callbackMutex_);
      if (!transport_) continue;
      if (counters_->recording && counters_->capturesAudio) {
        const double hz = counters_->toneHz.load();
        for (auto& s : record) {
          s = hz > 0 ? static_cast<int16_t>(8000 * std::sin(phase)) : 0;
          phase += 2 * M_PI * hz / kSampleRate;
          if (phase > 2 * M_PI) phase -= 2 * M_PI;
        }
        uint32_t newMicLevel = 0;
        transport_->RecordedDataIsAvailable(record.data(), kFrameSamples, sizeof(int16_t), 1, kSampleRate, 0, 0, 0,
                                            false, newMicLevel);
        ++counters_->recordedFrames;
      }
      if (counters_->playing) {
        size_t samplesOut = 0;
        int64_t elapsedMs = 0, ntpMs = 0;
        transport_->NeedMorePlayData(kFrameSamples, sizeof(int16_t), 1, kSampleRate, play.data(), samplesOut,
                                     &elapsedMs, &ntpMs);
        ++counters_->playedFrames;
        for (size_t i = 0; i < std::min(samplesOut, play.size()); ++i) {
          if (play[i] != 0) {
            ++counters_->playedNonSilentFrames;
            break;
          }
        }
      }
    }
  }

  std::shared_ptr<AudioDeviceCounters> counters_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playoutInitialized_{false};
  std::atomic<bool> recordingInitialized_{false};
  std::mutex callbackMutex_;
  ::webrtc::AudioTransport* transport_ = nullptr;  // guarded by callbackMutex_
  std::mutex threadMutex_;
  std::condition_variable wake_;
  std::thread thread_;  // guarded by threadMutex_
  bool stop_ = false;   // guarded by threadMutex_
};

}  // namespace

rtc::scoped_refptr<::webrtc::AudioDeviceModule> createSyntheticAudioDevice(std::shared_ptr<AudioDeviceCounters> c) {
  return rtc::make_ref_counted<SyntheticAudioDevice>(std::move(c));
}

RTCAudioDeviceModule::RTCAudioDeviceModule(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RTCAudioDeviceModule::~RTCAudioDeviceModule() = default;
bool RTCAudioDeviceModule::isRecording() const { return impl_->counters->recording; }
bool RTCAudioDeviceModule::isPlaying() const { return impl_->counters->playing; }
uint64_t RTCAudioDeviceModule::recordedFrames() const { return impl_->counters->recordedFrames; }
uint64_t RTCAudioDeviceModule::playedFrames() const { return impl_->counters->playedFrames; }
uint64_t RTCAudioDeviceModule::playedNonSilentFrames() const { return impl_->counters->playedNonSilentFrames; }
void RTCAudioDeviceModule::setToneFrequency(double hz) { impl_->counters->toneHz = hz; }
void RTCAudioDeviceModule::setCapturesAudio(bool captures) { impl_->counters->capturesAudio = captures; }

// ======================================================================= codec factories

namespace {

std::vector<RTCVideoCodecInfo> fromNative(const std::vector<::webrtc::SdpVideoFormat>& formats) {
  std::vector<RTCVideoCodecInfo> result;
  for (const auto& f : formats) {
    result.emplace_back(f.name, std::map<std::string, std::string>(f.parameters.begin(), f.parameters.end()));
  }
  return result;
}

std::vector<::webrtc::SdpVideoFormat> toNative(const std::vector<RTCVideoCodecInfo>& codecs) {
  std::vector<::webrtc::SdpVideoFormat> result;
  for (const auto& c : codecs) {
    result.emplace_back(c.name, ::webrtc::SdpVideoFormat::Parameters(c.parameters.begin(), c.parameters.end()));
  }
  return result;
}

// Encodes with the encoder it wraps; a screen share's settings are adjusted on the way in.
//
// libwebrtc gives a screen share's encoder the same frame dropping as a camera's: after a key frame
// far over the per-frame budget (a detailed screen's first key frame is 100 KB and more, while at
// 400 kbit/s and 5 frames per second one frame's budget is 10 KB) the rate controller inside the
// codec and the encoder stream's own frame dropper both drop the frames that follow until the
// excess has drained: seconds of a frozen share right at its start, and again after every key
// frame a viewer asks for. A shared screen is read rather than watched, and a frame a little late
// is better than none: its frames are not dropped to make up for an overshoot. The pacer spreads
// the excess over the next few hundred milliseconds, and the codec's rate control still lowers the
// quality of the frames that follow to get back to the rate. A share is also encoded on one
// thread (see InitEncode).
class ScreenContentEncoder final : public ::webrtc::VideoEncoder {
 public:
  explicit ScreenContentEncoder(std::unique_ptr<::webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}

  void SetFecControllerOverride(::webrtc::FecControllerOverride* o) override { inner_->SetFecControllerOverride(o); }
  int InitEncode(const ::webrtc::VideoCodec* codec, const ::webrtc::VideoEncoder::Settings& settings) override {
    if (!codec) return inner_->InitEncode(codec, settings);
    const bool screen = codec->mode == ::webrtc::VideoCodecMode::kScreensharing;
    screen_ = screen;
    if (!screen) return inner_->InitEncode(codec, settings);
    ::webrtc::VideoCodec adjusted = *codec;
    adjusted.SetFrameDropEnabled(false);
    // One encoding thread: libvpx's threads wait for each other's rows by spinning, and on a
    // busy machine a waiting thread spins away whole time slices while the thread it waits for
    // is not running. Profiles of a share's first seconds on a loaded machine had more than half
    // of the process's time in those spins, and a 720x1280 key frame took 250-300 ms to encode.
    // A shared screen runs at a few frames per second, which one thread encodes easily.
    const ::webrtc::VideoEncoder::Settings oneThread(settings.capabilities, 1, settings.max_payload_size);
    return inner_->InitEncode(&adjusted, oneThread);
  }
  int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) override {
    return inner_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
    return inner_->Encode(frame, types);
  }
  void SetRates(const ::webrtc::VideoEncoder::RateControlParameters& parameters) override {
    inner_->SetRates(parameters);
  }
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt) override { inner_->OnRttUpdate(rtt); }
  void OnLossNotification(const ::webrtc::VideoEncoder::LossNotification& n) override { inner_->OnLossNotification(n); }
  ::webrtc::VideoEncoder::EncoderInfo GetEncoderInfo() const override {
    auto info = inner_->GetEncoderInfo();
    // The encoder stream drops frames on its own only for an encoder whose rate control it does
    // not trust.
    if (screen_) info.has_trusted_rate_controller = true;
    return info;
  }

 private:
  std::unique_ptr<::webrtc::VideoEncoder> inner_;
  std::atomic<bool> screen_{false};
};

class EncoderFactoryAdapter : public ::webrtc::VideoEncoderFactory {
 public:
  explicit EncoderFactoryAdapter(std::shared_ptr<RTCVideoEncoderFactory> f) : factory_(std::move(f)) {}
  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return toNative(factory_->supportedCodecs());
  }
  std::unique_ptr<::webrtc::VideoEncoder> CreateVideoEncoder(const ::webrtc::SdpVideoFormat& format) override {
    auto encoder = factory_->native().create ? factory_->native().create(format) : nullptr;
    if (!encoder) return nullptr;
    return std::make_unique<ScreenContentEncoder>(std::move(encoder));
  }

 private:
  std::shared_ptr<RTCVideoEncoderFactory> factory_;
};

class DecoderFactoryAdapter : public ::webrtc::VideoDecoderFactory {
 public:
  explicit DecoderFactoryAdapter(std::shared_ptr<RTCVideoDecoderFactory> f) : factory_(std::move(f)) {}
  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return toNative(factory_->supportedCodecs());
  }
  std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat& format) override {
    return factory_->native().create ? factory_->native().create(format) : nullptr;
  }

 private:
  std::shared_ptr<RTCVideoDecoderFactory> factory_;
};

}  // namespace

std::unique_ptr<::webrtc::VideoEncoderFactory> makeNativeEncoderFactory(std::shared_ptr<RTCVideoEncoderFactory> f) {
  return std::make_unique<EncoderFactoryAdapter>(std::move(f));
}
std::unique_ptr<::webrtc::VideoDecoderFactory> makeNativeDecoderFactory(std::shared_ptr<RTCVideoDecoderFactory> f) {
  return std::make_unique<DecoderFactoryAdapter>(std::move(f));
}

RTCVideoEncoderFactory::RTCVideoEncoderFactory(std::unique_ptr<Native> native) : native_(std::move(native)) {}
RTCVideoEncoderFactory::~RTCVideoEncoderFactory() = default;
RTCVideoDecoderFactory::RTCVideoDecoderFactory(std::unique_ptr<Native> native) : native_(std::move(native)) {}
RTCVideoDecoderFactory::~RTCVideoDecoderFactory() = default;

namespace {
std::shared_ptr<::webrtc::InternalEncoderFactory> internalEncoders() {
  static auto factory = std::make_shared<::webrtc::InternalEncoderFactory>();
  return factory;
}
std::shared_ptr<::webrtc::InternalDecoderFactory> internalDecoders() {
  static auto factory = std::make_shared<::webrtc::InternalDecoderFactory>();
  return factory;
}
}  // namespace

RTCDefaultVideoEncoderFactory::RTCDefaultVideoEncoderFactory()
    : RTCVideoEncoderFactory(std::make_unique<Native>(
          Native{[internal = internalEncoders()](const ::webrtc::SdpVideoFormat& format) {
            return internal->CreateVideoEncoder(format);
          }})) {}

std::vector<RTCVideoCodecInfo> RTCDefaultVideoEncoderFactory::supportedCodecs() const {
  return fromNative(internalEncoders()->GetSupportedFormats());
}

RTCDefaultVideoDecoderFactory::RTCDefaultVideoDecoderFactory()
    : RTCVideoDecoderFactory(std::make_unique<Native>(
          Native{[internal = internalDecoders()](const ::webrtc::SdpVideoFormat& format) {
            return internal->CreateVideoDecoder(format);
          }})) {}

std::vector<RTCVideoCodecInfo> RTCDefaultVideoDecoderFactory::supportedCodecs() const {
  return fromNative(internalDecoders()->GetSupportedFormats());
}

namespace {
// libwebrtc's simulcast adapter over two of our factories; the adapters it is given must
// outlive every encoder it makes, so they are owned by the creating closure.
//
// A fallback factory that is the primary one is left out. The adapter first offers all layers to
// one encoder; the VP8 encoder refuses layers it cannot encode in one instance (their frame rates
// differ, for one), and the adapter then makes one encoder per layer. With a fallback, each
// encoder is wrapped so that a refusal first tries the fallback with the same settings, and an
// encoder of the same kind refuses them the same way ("Failed to initialize software-encoder
// fallback." at error, on every simulcast publish) before the adapter goes on as above. Without
// it the refusal leads straight to one encoder per layer.
RTCVideoEncoderFactory::Native simulcastNative(std::shared_ptr<RTCVideoEncoderFactory> primary,
                                               std::shared_ptr<RTCVideoEncoderFactory> fallback) {
  const bool sameFactory = primary == fallback;
  std::shared_ptr<::webrtc::VideoEncoderFactory> p = makeNativeEncoderFactory(std::move(primary));
  std::shared_ptr<::webrtc::VideoEncoderFactory> f =
      sameFactory ? nullptr : makeNativeEncoderFactory(std::move(fallback));
  return RTCVideoEncoderFactory::Native{
      [p, f](const ::webrtc::SdpVideoFormat& format) -> std::unique_ptr<::webrtc::VideoEncoder> {
        return std::make_unique<::webrtc::SimulcastEncoderAdapter>(p.get(), f.get(), format);
      }};
}
}  // namespace

RTCVideoEncoderFactorySimulcast::RTCVideoEncoderFactorySimulcast(std::shared_ptr<RTCVideoEncoderFactory> primary,
                                                                 std::shared_ptr<RTCVideoEncoderFactory> fallback)
    : RTCVideoEncoderFactory(std::make_unique<Native>(simulcastNative(primary, fallback))),
      primary_(std::move(primary)),
      fallback_(std::move(fallback)) {}

namespace {
std::shared_ptr<RTCVideoEncoderFactory> builtInEncoders() {
  static const auto factory = std::make_shared<RTCDefaultVideoEncoderFactory>();
  return factory;
}
}  // namespace

RTCVideoEncoderFactorySimulcast::RTCVideoEncoderFactorySimulcast()
    : RTCVideoEncoderFactorySimulcast(builtInEncoders(), builtInEncoders()) {}

std::vector<RTCVideoCodecInfo> RTCVideoEncoderFactorySimulcast::supportedCodecs() const {
  return primary_->supportedCodecs();
}

RTCH264ProfileLevelId::RTCH264ProfileLevelId(RTCH264Profile profile, int level) : profile_(profile), level_(level) {
  auto text = ::webrtc::H264ProfileLevelIdToString(::webrtc::H264ProfileLevelId(
      static_cast<::webrtc::H264Profile>(profile), static_cast<::webrtc::H264Level>(level)));
  if (text) hex_ = *text;
}

RTCH264ProfileLevelId::RTCH264ProfileLevelId(const std::string& hexString) {
  auto parsed = ::webrtc::ParseH264ProfileLevelId(hexString.c_str());
  if (!parsed) return;
  profile_ = static_cast<RTCH264Profile>(parsed->profile);
  level_ = static_cast<int>(parsed->level);
  hex_ = hexString;
}

// ======================================================================= factory

std::optional<RTCReceivedRtpHeader> readRtpHeader(const uint8_t* data, size_t size) {
  // Version 2; RTCP's packet types (192-223) share the second byte's range with RTP's marker bit
  // and payload type, STUN and DTLS start below 128.
  if (size < 12 || (data[0] & 0xC0) != 0x80 || (data[1] >= 192 && data[1] <= 223)) return std::nullopt;
  RTCReceivedRtpHeader out;
  out.payloadType = data[1] & 0x7F;
  out.ssrc = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
  size_t at = 12 + 4 * size_t(data[0] & 0x0F);
  if (!(data[0] & 0x10)) return at <= size ? std::optional(out) : std::nullopt;
  if (at + 4 > size) return std::nullopt;
  const unsigned profile = (unsigned(data[at]) << 8) | data[at + 1];
  const size_t end = at + 4 + 4 * ((size_t(data[at + 2]) << 8) | data[at + 3]);
  if (end > size) return std::nullopt;
  at += 4;
  const bool oneByte = profile == 0xBEDE;
  if (!oneByte && (profile & 0xFFF0) != 0x1000) return out;  // an extension of another kind
  while (at < end) {
    if (data[at] == 0) {  // padding
      ++at;
      continue;
    }
    int id;
    size_t length;
    if (oneByte) {
      id = data[at] >> 4;
      length = (data[at] & 0x0F) + 1;
      if (id == 15) break;  // reserved: the rest is not read
      at += 1;
    } else {
      if (at + 2 > end) break;
      id = data[at];
      length = data[at + 1];
      at += 2;
    }
    if (at + length > end) break;
    out.extensions.emplace_back(id, std::string(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  return out;
}

namespace {

// A socket that hands the header of each RTP packet it receives to an observer.
class ObservedSocket : public rtc::AsyncSocketAdapter {
 public:
  ObservedSocket(rtc::Socket* socket, std::shared_ptr<const std::function<void(const RTCReceivedRtpHeader&)>> observer)
      : rtc::AsyncSocketAdapter(socket), observer_(std::move(observer)) {}

  int RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) override {
    const int received = rtc::AsyncSocketAdapter::RecvFrom(pv, cb, paddr, timestamp);
    if (received > 0) {
      auto header = readRtpHeader(static_cast<const uint8_t*>(pv), static_cast<size_t>(received));
      if (header && !header->extensions.empty()) {
        if (localPort_ == 0) localPort_ = GetLocalAddress().port();  // bound before it reads
        header->localPort = localPort_;
        (*observer_)(*header);
      }
    }
    return received;
  }

 private:
  std::shared_ptr<const std::function<void(const RTCReceivedRtpHeader&)>> observer_;
  uint16_t localPort_ = 0;  // read and written on the network thread only
};

// The network thread's sockets, those for UDP observed.
class ObservingSocketFactory : public rtc::SocketFactory {
 public:
  ObservingSocketFactory(rtc::SocketFactory* inner, std::function<void(const RTCReceivedRtpHeader&)> observer)
      : inner_(inner), observer_(std::make_shared<const std::function<void(const RTCReceivedRtpHeader&)>>(std::move(observer))) {}

  rtc::Socket* CreateSocket(int family, int type) override {
    rtc::Socket* socket = inner_->CreateSocket(family, type);
    if (!socket || type != SOCK_DGRAM) return socket;
    return new ObservedSocket(socket, observer_);
  }

 private:
  rtc::SocketFactory* inner_;
  std::shared_ptr<const std::function<void(const RTCReceivedRtpHeader&)>> observer_;
};

}  // namespace

struct RTCPeerConnectionFactory::Impl {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<ObservingSocketFactory> observingSockets;  // when RTP headers are observed
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  std::shared_ptr<AudioDeviceCounters> audioCounters = std::make_shared<AudioDeviceCounters>();
  rtc::scoped_refptr<::webrtc::AudioDeviceModule> adm;  // made and released on the worker thread
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;
  std::shared_ptr<RTCAudioDeviceModule> audioDeviceModule;
  bool bypassVoiceProcessing = false;
  std::mutex optionsMutex;
  RTCPeerConnectionFactoryOptions options;  // as last set
};

void RTCPeerConnectionFactory::initializeSSL() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libwebrtc's lines reach the terminal only through an RTCCallbackLogger.
    RTCCallbackLogger::silenceDirectOutput();
    rtc::InitializeSSL();
  });
}

namespace {
::webrtc::PeerConnectionFactoryInterface::Options toNative(const RTCPeerConnectionFactoryOptions& o) {
  ::webrtc::PeerConnectionFactoryInterface::Options n;
  n.disable_encryption = o.disableEncryption;
  n.network_ignore_mask = 0;
  const bool ignoreLoopback = o.ignoreLoopbackNetworkAdapter.has_value()
                                  ? *o.ignoreLoopbackNetworkAdapter
                                  : RTCPeerConnectionFactory::hasNetworkBesidesLoopback();
  if (ignoreLoopback) n.network_ignore_mask |= rtc::ADAPTER_TYPE_LOOPBACK;
  if (o.ignoreVPNNetworkAdapter) n.network_ignore_mask |= rtc::ADAPTER_TYPE_VPN;
  if (o.ignoreCellularNetworkAdapter) n.network_ignore_mask |= rtc::ADAPTER_TYPE_CELLULAR;
  if (o.ignoreWiFiNetworkAdapter) n.network_ignore_mask |= rtc::ADAPTER_TYPE_WIFI;
  if (o.ignoreEthernetNetworkAdapter) n.network_ignore_mask |= rtc::ADAPTER_TYPE_ETHERNET;
  return n;
}
}  // namespace

namespace {

// libwebrtc's task queues ask for real-time scheduling on Linux (SCHED_FIFO, even at their normal
// priority), which a process running as root gets: its encoder, decoder and pacer threads then
// never give way to the ordinary threads of the process on the same core. With the VP8 encoder's
// worker threads spin-waiting for each other that ended in a live-lock on a busy machine (frames
// stopped, the peer connection's close never returned). Every queue made here starts with the
// ordinary time-sharing policy instead; threads the queue's own code starts inherit it.
class TimeSharingTaskQueueFactory : public ::webrtc::TaskQueueFactory {
 public:
  static constexpr absl::string_view kPerTrackDecodingQueue = "DecodingQueue";
  static constexpr absl::string_view kPerTrackRenderingQueue = "IncomingVideoStream";

  explicit TimeSharingTaskQueueFactory(std::unique_ptr<::webrtc::TaskQueueFactory> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<::webrtc::TaskQueueBase, ::webrtc::TaskQueueDeleter> CreateTaskQueue(
      absl::string_view name, Priority priority) const override {
    // Each remote video track's receive stream makes a queue to decode on and one to hand its
    // frames to the renderers on: those share a few threads, so the threads of a subscriber
    // connection do not grow with its tracks.
    if (name == kPerTrackDecodingQueue || name == kPerTrackRenderingQueue) return native::makeSharedTaskQueue(name);
    auto queue = inner_->CreateTaskQueue(name, priority);
    // The queue's thread set its policy before it takes its first task, so this one comes after.
    if (queue) queue->PostTask([] { useTimeSharing(); });
    return queue;
  }

  static void useTimeSharing() {
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy == SCHED_OTHER) return;
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }

 private:
  std::unique_ptr<::webrtc::TaskQueueFactory> inner_;
};

// libwebrtc paces a screen share's packets at its estimated rate and no faster (a camera's at 2.5
// times it), which leaves room to probe for more during the quiet periods a screen has, and lets
// a share's queue hold up to 2.875 s of packets before it sends faster. A shared screen's key frame
// is large, though: the first one of a detailed 720x1280 screen is about 120 KB even at the
// encoder's coarsest quantizer. Paced at the 300 kbit/s a connection's estimate starts from, it took
// over a second to leave, and every viewer waited that long for the share's first picture (and for
// the picture after every key frame a viewer asked for). A share is paced like a camera instead,
// and its queue is drained within 300 ms: a key frame leaves as fast as that needs, whatever the
// estimate, while the frames between key frames (a few KB) stay at the paced rate. The probing
// during quiet periods and the other settings of that mode keep libwebrtc's values. The setting
// is process-wide in libwebrtc, so it is made once, before the first factory starts, and a value
// the host process set for the same key wins.
//
// libwebrtc also caps a simulcast sender's streams by the size of the frames it is given (640x480
// frames get two), dropping the top encodings whatever the sender's parameters say. The room client
// computes its encodings from the track's announced size, which may be larger than the frames (a
// 640x480 camera announced at 1920x1440 has three layers, its top one at the frames' own size):
// capped, the top layer carried nothing and a subscriber asking for the best quality got the
// middle layer's 160x120. The cap is off, so every configured encoding is sent, each scaled down
// from the frames by its own factor.
constexpr const char* kCallFieldTrials =
    "WebRTC-ProbingScreenshareBwe/2.5,300,80,40,-60,3/"
    "WebRTC-LegacySimulcastLayerLimit/Disabled/";

void applyCallFieldTrials() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* current = ::webrtc::field_trial::GetFieldTrialString();
    const std::string host = current ? current : "";
    if (!::webrtc::field_trial::FieldTrialsStringIsValid(host)) return;  // libwebrtc reads none of it then
    // libwebrtc keeps the pointer, not a copy, and its threads read it until the process has gone:
    // the string is never freed, so a thread still running at exit never reads freed memory.
    static const std::string* merged =
        new std::string(::webrtc::field_trial::MergeFieldTrialsStrings(kCallFieldTrials, host));
    ::webrtc::field_trial::InitFieldTrialsFromString(merged->c_str());
  });
}

}  // namespace

RTCPeerConnectionFactory::RTCPeerConnectionFactory(bool bypassVoiceProcessing,
                                                   std::shared_ptr<RTCVideoEncoderFactory> encoderFactory,
                                                   std::shared_ptr<RTCVideoDecoderFactory> decoderFactory,
                                                   RTCPeerConnectionFactoryOptions options)
    : impl_(std::make_unique<Impl>()) {
  // First, so that libwebrtc's first line (the field trials' own) goes to a logger or nowhere.
  initializeSSL();
  applyCallFieldTrials();
  impl_->bypassVoiceProcessing = bypassVoiceProcessing;
  impl_->network = rtc::Thread::CreateWithSocketServer();
  impl_->network->SetName("pelorix_rtc_network", nullptr);
  impl_->network->Start();
  impl_->worker = rtc::Thread::Create();
  impl_->worker->SetName("pelorix_rtc_worker", nullptr);
  impl_->worker->Start();
  impl_->signaling = rtc::Thread::Create();
  impl_->signaling->SetName("pelorix_rtc_signaling", nullptr);
  impl_->signaling->Start();

  impl_->worker->BlockingCall([&] { impl_->adm = createSyntheticAudioDevice(impl_->audioCounters); });
  auto admImpl = std::make_shared<RTCAudioDeviceModule::Impl>();
  admImpl->counters = impl_->audioCounters;
  impl_->audioDeviceModule = std::make_shared<RTCAudioDeviceModule>(admImpl);

  if (!encoderFactory) encoderFactory = std::make_shared<RTCVideoEncoderFactorySimulcast>();
  if (!decoderFactory) decoderFactory = std::make_shared<RTCDefaultVideoDecoderFactory>();
  rtc::scoped_refptr<::webrtc::AudioProcessing> apm;
  if (!bypassVoiceProcessing) apm = ::webrtc::AudioProcessingBuilder().Create();

  ::webrtc::PeerConnectionFactoryDependencies dependencies;
  dependencies.network_thread = impl_->network.get();
  dependencies.worker_thread = impl_->worker.get();
  dependencies.signaling_thread = impl_->signaling.get();
  dependencies.socket_factory = impl_->network->socketserver();
  if (options.receivedRtpHeaders) {
    impl_->observingSockets =
        std::make_unique<ObservingSocketFactory>(impl_->network->socketserver(), options.receivedRtpHeaders);
    dependencies.socket_factory = impl_->observingSockets.get();
  }
  dependencies.task_queue_factory =
      std::make_unique<TimeSharingTaskQueueFactory>(::webrtc::CreateDefaultTaskQueueFactory());
  dependencies.call_factory = ::webrtc::CreateCallFactory();
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = dependencies.task_queue_factory.get();
  media.adm = impl_->adm;
  media.audio_encoder_factory = rtc::make_ref_counted<OpusFirstAudioEncoderFactory>();
  media.audio_decoder_factory = rtc::make_ref_counted<OpusFirstAudioDecoderFactory>();
  media.audio_processing = apm;
  media.video_encoder_factory = makeNativeEncoderFactory(std::move(encoderFactory));
  media.video_decoder_factory = makeNativeDecoderFactory(std::move(decoderFactory));
  dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
  impl_->factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
  if (!impl_->factory) throw std::runtime_error("libwebrtc could not create a peer-connection factory");
  impl_->options = options;
  impl_->factory->SetOptions(toNative(options));
  releaseFreedMemorySoon();  // and from then on once a minute (RTCFreedMemory.h)
}

RTCPeerConnectionFactory::~RTCPeerConnectionFactory() {
  impl_->factory = nullptr;
  impl_->worker->BlockingCall([&] { impl_->adm = nullptr; });
  impl_->signaling->Stop();
  impl_->worker->Stop();
  impl_->network->Stop();
}

void RTCPeerConnectionFactory::stallForTesting(double seconds, std::function<void()> ended) {
  // The network and worker threads both stop (the network thread's task runs `ended`), each once
  // both have begun, and both for the same time.
  struct Stall {
    std::promise<void> networkBegun, workerBegun;
  };
  auto stall = std::make_shared<Stall>();
  auto network = stall->networkBegun.get_future().share();
  auto worker = stall->workerBegun.get_future().share();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  impl_->worker->PostTask([stall, network, until] {
    stall->workerBegun.set_value();
    network.wait();
    std::this_thread::sleep_until(until);
  });
  impl_->network->PostTask([stall, worker, until, ended = std::move(ended)] {
    stall->networkBegun.set_value();
    worker.wait();
    std::this_thread::sleep_until(until);
    if (ended) ended();
  });
  network.wait();
  worker.wait();
}

void RTCPeerConnectionFactory::setOptions(const RTCPeerConnectionFactoryOptions& options) {
  {
    std::lock_guard lock(impl_->optionsMutex);
    impl_->options = options;
  }
  impl_->factory->SetOptions(toNative(options));
}

bool RTCPeerConnectionFactory::hasNetworkBesidesLoopback() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return true;  // unknown: libwebrtc's own choice, no loopback
  bool found = false;
  for (const ifaddrs* i = interfaces; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != htonl(INADDR_ANY);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& address = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      found = !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_UNSPECIFIED(&address);
    }
  }
  freeifaddrs(interfaces);
  return found;
}

std::shared_ptr<RTCPeerConnection> RTCPeerConnectionFactory::peerConnection(
    const RTCConfiguration& configuration, const RTCMediaConstraints& constraints,
    std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  // The networks may have changed since the last connection was made (loopback alone in a fresh
  // namespace, another network later): libwebrtc reads the options as it makes the connection.
  RTCPeerConnectionFactoryOptions options;
  {
    std::lock_guard lock(impl_->optionsMutex);
    options = impl_->options;
  }
  if (!options.ignoreLoopbackNetworkAdapter.has_value()) impl_->factory->SetOptions(toNative(options));
  return createPeerConnection(*impl_->factory, impl_->signaling.get(), impl_->network.get(), configuration, constraints,
                              std::move(delegate));
}

std::shared_ptr<RTCAudioSource> RTCPeerConnectionFactory::audioSource(
    const std::optional<RTCMediaConstraints>& constraints) {
  cricket::AudioOptions options;
  if (constraints) {
    ::webrtc::MediaConstraints::Constraints mandatory, optional;
    for (const auto& [k, v] : constraints->mandatory) mandatory.emplace_back(k, v);
    for (const auto& [k, v] : constraints->optional) optional.emplace_back(k, v);
    ::webrtc::MediaConstraints native(std::move(mandatory), std::move(optional));
    ::webrtc::CopyConstraintsIntoAudioOptions(&native, &options);
  }
  auto impl = std::make_unique<RTCAudioSource::Impl>();
  impl->source = impl_->factory->CreateAudioSource(options);
  if (!impl->source) return nullptr;
  return std::make_shared<RTCAudioSource>(std::move(impl));
}

std::shared_ptr<RTCAudioTrack> RTCPeerConnectionFactory::audioTrack(const std::shared_ptr<RTCAudioSource>& source,
                                                                    const std::string& trackId) {
  if (!source) return nullptr;
  auto track = impl_->factory->CreateAudioTrack(trackId, source->impl().source.get());
  return std::static_pointer_cast<RTCAudioTrack>(wrapTrack(track, nullptr, source));
}

std::shared_ptr<RTCVideoSource> RTCPeerConnectionFactory::videoSource(bool forScreenCast) {
  auto impl = std::make_unique<RTCVideoSource::Impl>();
  impl->adapter = rtc::make_ref_counted<VideoSourceAdapter>(forScreenCast);
  return std::make_shared<RTCVideoSource>(std::move(impl));
}

std::shared_ptr<RTCVideoTrack> RTCPeerConnectionFactory::videoTrack(const std::shared_ptr<RTCVideoSource>& source,
                                                                    const std::string& trackId) {
  if (!source) return nullptr;
  auto track = impl_->factory->CreateVideoTrack(trackId, source->impl().adapter.get());
  return std::static_pointer_cast<RTCVideoTrack>(wrapTrack(track, source, nullptr));
}

std::shared_ptr<RTCMediaStream> RTCPeerConnectionFactory::mediaStream(const std::string& streamId) {
  return wrapStream(impl_->factory->CreateLocalMediaStream(streamId));
}

std::shared_ptr<RTCAudioDeviceModule> RTCPeerConnectionFactory::audioDeviceModule() const {
  return impl_->audioDeviceModule;
}
::webrtc::PeerConnectionFactoryInterface& nativeFactory(RTCPeerConnectionFactory& factory) {
  return *factory.impl().factory;
}

bool RTCPeerConnectionFactory::bypassVoiceProcessing() const { return impl_->bypassVoiceProcessing; }

}  // namespace platform::webrtc
