#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/coreimage/CIImage.h"

namespace platform::coreimage {

inline constexpr const char* kCIInputImageKey = "inputImage";
inline constexpr const char* kCIInputBackgroundImageKey = "inputBackgroundImage";
inline constexpr const char* kCIInputMaskImageKey = "inputMaskImage";

// A filter chosen by name, given its parameters by key, read through outputImage(). Known filters:
// - "CIGaussianBlur": inputImage, inputRadius (the standard deviation, default 10). A clamped input
//   blurs with replicated borders, an unclamped one with transparent black beyond its edges. Above
//   a radius of 8 the blur runs at a reduced size and is scaled back (the look of a strong blur at
//   a fraction of the cost).
// - "CIGammaAdjust": inputImage, inputPower (default 1): every value v (0...1 for 8-bit) to v^power.
// - "CIBicubicScaleTransform": inputImage, inputScale (default 1), inputAspectRatio (default 1):
//   scaled bicubically to round(width * scale * aspect) x round(height * scale).
// - "CIColorThreshold": inputImage, inputThreshold (default 0.5): an 8-bit mask, white where the
//   value (0...1 for 8-bit; the luma for BGRA) lies above the threshold, black elsewhere.
// - "CIBlendWithMask": inputImage over inputBackgroundImage through inputMaskImage (white: the
//   input shows, black: the background; values between mix). The output has the input's extent;
//   outside the mask's extent the mask counts as black, outside the background's as transparent.
// An unknown name gives no filter; a missing or mismatched input gives no output image. One
// object is used by one thread at a time.
class CIFilter {
 public:
  using Value = std::variant<double, CIImage>;

  static std::shared_ptr<CIFilter> filterWithName(const std::string& name);
  static std::shared_ptr<CIFilter> filterWithName(const std::string& name, std::map<std::string, Value> parameters);

  const std::string& name() const { return name_; }
  void setValue(const std::string& key, Value value) { parameters_[key] = std::move(value); }
  std::optional<CIImage> outputImage() const;

 private:
  explicit CIFilter(std::string name) : name_(std::move(name)) {}
  std::optional<CIImage> image(const std::string& key) const;
  double number(const std::string& key, double fallback) const;

  std::string name_;
  std::map<std::string, Value> parameters_;
};

// The image through the named filter with the given parameters; nothing when the filter is unknown
// or gives no output.
std::optional<CIImage> applyingFilter(const CIImage& image, const std::string& name,
                                      std::map<std::string, CIFilter::Value> parameters = {});

}  // namespace platform::coreimage
