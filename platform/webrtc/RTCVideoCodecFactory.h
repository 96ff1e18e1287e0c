#pragma once
// Video codec factories. The peer-connection factory asks them for their supported codecs
// (supportedCodecs() may be overridden, e.g. to rewrite a codec's parameters) and creates
// encoders and decoders through them with libwebrtc's software codecs (VP8, VP9, H.264, AV1
// where built in).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCVideoCodecInfo.h"

namespace platform::webrtc {

class RTCVideoEncoderFactory {
 public:
  struct Native;  // libwebrtc's factory behind this one; opaque outside the layer
  virtual ~RTCVideoEncoderFactory();
  virtual std::vector<RTCVideoCodecInfo> supportedCodecs() const = 0;
  Native& native() const { return *native_; }

 protected:
  explicit RTCVideoEncoderFactory(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

class RTCVideoDecoderFactory {
 public:
  struct Native;
  virtual ~RTCVideoDecoderFactory();
  virtual std::vector<RTCVideoCodecInfo> supportedCodecs() const = 0;
  Native& native() const { return *native_; }

 protected:
  explicit RTCVideoDecoderFactory(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// libwebrtc's built-in software encoders.
class RTCDefaultVideoEncoderFactory : public RTCVideoEncoderFactory {
 public:
  RTCDefaultVideoEncoderFactory();
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;
};

class RTCDefaultVideoDecoderFactory : public RTCVideoDecoderFactory {
 public:
  RTCDefaultVideoDecoderFactory();
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;
};

// Simulcast: one encoder per layer from primary (fallback when primary cannot encode; a fallback
// that is the primary factory itself is not used, as it could only refuse what primary refused).
// supportedCodecs() answers primary's list.
class RTCVideoEncoderFactorySimulcast : public RTCVideoEncoderFactory {
 public:
  RTCVideoEncoderFactorySimulcast(std::shared_ptr<RTCVideoEncoderFactory> primary,
                                  std::shared_ptr<RTCVideoEncoderFactory> fallback);
  RTCVideoEncoderFactorySimulcast();  // libwebrtc's built-in encoders, no fallback
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;

 private:
  std::shared_ptr<RTCVideoEncoderFactory> primary_;
  std::shared_ptr<RTCVideoEncoderFactory> fallback_;
};

enum class RTCH264Profile : int {
  constrainedBaseline = 0,
  baseline = 1,
  main = 2,
  constrainedHigh = 3,
  high = 4,
};

// Level values as the H.264 standard numbers them (level 5 is 50, level 3.1 is 31; 1b is 0).
class RTCH264ProfileLevelId {
 public:
  RTCH264ProfileLevelId(RTCH264Profile profile, int level);
  explicit RTCH264ProfileLevelId(const std::string& hexString);
  RTCH264Profile profile() const { return profile_; }
  int level() const { return level_; }
  // The 6-digit hexadecimal text (e.g. "42e032"); none when profile and level do not combine.
  std::optional<std::string> hexString() const { return hex_; }

 private:
  RTCH264Profile profile_ = RTCH264Profile::constrainedBaseline;
  int level_ = 0;
  std::optional<std::string> hex_;
};

}  // namespace platform::webrtc
