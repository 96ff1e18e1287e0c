#pragma once
// Colour spaces and alpha layouts of bitmap contexts, as far as the bitmap operations of this layer
// use them: device RGB and device grey, and the alpha-info values (with their platform numbers).

#include <cstdint>
#include <memory>

namespace platform::coreimage {

enum class CGColorSpaceModel { monochrome = 0, rgb = 1 };

class CGColorSpace {
 public:
  explicit CGColorSpace(CGColorSpaceModel model) : model_(model) {}
  CGColorSpaceModel model() const { return model_; }
  // 1 for grey, 3 for RGB.
  int numberOfComponents() const { return model_ == CGColorSpaceModel::rgb ? 3 : 1; }

 private:
  CGColorSpaceModel model_;
};

inline std::shared_ptr<CGColorSpace> CGColorSpaceCreateDeviceRGB() {
  return std::make_shared<CGColorSpace>(CGColorSpaceModel::rgb);
}
inline std::shared_ptr<CGColorSpace> CGColorSpaceCreateDeviceGray() {
  return std::make_shared<CGColorSpace>(CGColorSpaceModel::monochrome);
}

// Where the alpha channel sits in a pixel and whether colours are premultiplied by it ("first" is
// the first byte in memory, "last" the last one; the "noneSkip" forms leave that byte unused).
enum class CGImageAlphaInfo : uint32_t {
  none = 0,
  premultipliedLast = 1,
  premultipliedFirst = 2,
  last = 3,
  first = 4,
  noneSkipLast = 5,
  noneSkipFirst = 6,
  alphaOnly = 7,
};

}  // namespace platform::coreimage
