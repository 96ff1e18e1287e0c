#include "platform/coreimage/CIFilter.h"

#include "platform/coreimage/ImageBufferPool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace platform::coreimage {

namespace {

const char* const kKnownFilters[] = {"CIGaussianBlur", "CIGammaAdjust", "CIBicubicScaleTransform",
                                     "CIColorThreshold", "CIBlendWithMask"};

// "CIGaussianBlur inputRadius=3": the recipe entry of one filter step.
std::string stepName(const std::string& name, const std::map<std::string, CIFilter::Value>& parameters) {
  std::string step = name;
  for (const auto& [key, value] : parameters) {
    if (const double* number = std::get_if<double>(&value)) {
      char text[64];
      std::snprintf(text, sizeof text, " %s=%g", key.c_str(), *number);
      step += text;
    }
  }
  return step;
}

// Above this standard deviation the blur runs on a smaller copy.
constexpr double kDirectBlurLimit = 8.0;
// The standard deviation the smaller copy is blurred with (about).
constexpr double kReducedBlurSigma = 4.0;

cv::Mat gaussianBlur(const cv::Mat& source, double sigma, bool clamped) {
  const int border = clamped ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
  cv::Mat out;
  if (!(sigma > 0)) return source.clone();
  if (sigma <= kDirectBlurLimit) {
    cv::GaussianBlur(source, out, cv::Size(0, 0), sigma, sigma, border);
    return out;
  }
  // Area-average down by f (itself a box filter of variance about f^2/12), blur what is left of the
  // variance there, and scale back bilinearly.
  int f = std::max(2, static_cast<int>(std::floor(sigma / kReducedBlurSigma)));
  // OpenCV's area resize has a fast path only for a factor that divides both sides (a frame of
  // 1280x720 at 7 takes the general one, several times slower): the largest such factor not above
  // f serves when there is one that still reduces by half at least.
  for (int d = f; d >= 2; --d) {
    if (source.cols % d == 0 && source.rows % d == 0) {
      f = d;
      break;
    }
  }
  const cv::Size small((source.cols + f - 1) / f, (source.rows + f - 1) / f);
  cv::Mat reduced;
  cv::resize(source, reduced, small, 0, 0, cv::INTER_AREA);
  const double remaining = std::sqrt(std::max(0.25, sigma * sigma / (double(f) * f) - 1.0 / 12.0));
  cv::GaussianBlur(reduced, reduced, cv::Size(0, 0), remaining, remaining, border);
  cv::resize(reduced, out, source.size(), 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat gammaAdjust(const cv::Mat& source, double power) {
  cv::Mat out;
  if (source.depth() == CV_8U) {
    cv::Mat table(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
      table.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(std::pow(i / 255.0, power) * 255.0);
    }
    if (source.channels() == 4) {
      // Colour channels only; alpha stays.
      cv::Mat lut4(1, 256, CV_8UC4);
      for (int i = 0; i < 256; ++i) {
        const uint8_t v = table.at<uint8_t>(i);
        lut4.at<cv::Vec4b>(i) = cv::Vec4b(v, v, v, static_cast<uint8_t>(i));
      }
      cv::LUT(source, lut4, out);
    } else {
      cv::LUT(source, table, out);
    }
    return out;
  }
  cv::max(source, 0.0, out);
  cv::pow(out, power, out);
  return out;
}

cv::Mat threshold(const cv::Mat& source, double level) {
  cv::Mat values;
  if (source.type() == CV_8UC4) {
    cv::cvtColor(source, values, cv::COLOR_BGRA2GRAY);
  } else {
    values = source;
  }
  // 255 where v > level (v / 255 > level for 8-bit values), 0 elsewhere.
  cv::Mat mask;
  cv::compare(values, values.depth() == CV_8U ? level * 255.0 : level, mask, cv::CMP_GT);
  return mask;
}

// `source` placed at the origin of a zeroed matrix of `size` (cut where it is larger).
cv::Mat fitted(const cv::Mat& source, cv::Size size) {
  if (source.size() == size) return source;
  cv::Mat out = cv::Mat::zeros(size, source.type());
  const cv::Rect common(0, 0, std::min(size.width, source.cols), std::min(size.height, source.rows));
  source(common).copyTo(out(common));
  return out;
}

// Whether an 8-bit mask holds only 0 and 255 (a histogram, so no mask-sized scratch).
bool isHardMask(const cv::Mat& mask) {
  const int channels[] = {0};
  const int sizes[] = {256};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  cv::Mat histogram;
  cv::calcHist(&mask, 1, channels, cv::Mat(), histogram, 1, sizes, ranges);
  return cv::countNonZero(histogram.rowRange(1, 255)) == 0;
}

std::optional<cv::Mat> blendWithMask(const cv::Mat& input, const cv::Mat& background, const cv::Mat& mask) {
  if (background.type() != input.type() || (input.depth() != CV_8U && input.depth() != CV_32F)) return std::nullopt;
  const cv::Mat back = fitted(background, input.size());
  if (input.depth() == CV_8U && mask.depth() == CV_8U) {
    cv::Mat weights;
    if (mask.type() == CV_8UC4) {
      cv::cvtColor(mask, weights, cv::COLOR_BGRA2GRAY);
    } else {
      weights = mask;
    }
    weights = fitted(weights, input.size());
    cv::Mat out = back.clone();
    if (isHardMask(weights)) {
      // A hard mask (the usual threshold output): copy the input where it is white.
      input.copyTo(out, weights);
      return out;
    }
    // A soft mask: input * m + background * (1 - m), in 8-bit steps.
    cv::Mat expanded;
    if (input.channels() == 4) {
      cv::cvtColor(weights, expanded, cv::COLOR_GRAY2BGRA);
    } else {
      expanded = weights;
    }
    cv::Mat inverse, front, rear;
    cv::subtract(cv::Scalar::all(255), expanded, inverse);
    cv::multiply(input, expanded, front, 1.0 / 255);
    cv::multiply(back, inverse, rear, 1.0 / 255);
    cv::add(front, rear, out);
    return out;
  }
  cv::Mat weights;
  if (mask.type() == CV_8UC4) {
    cv::Mat grey;
    cv::cvtColor(mask, grey, cv::COLOR_BGRA2GRAY);
    grey.convertTo(weights, CV_32F, 1.0 / 255.0);
  } else if (mask.depth() == CV_8U) {
    mask.convertTo(weights, CV_32F, 1.0 / 255.0);
  } else {
    weights = cv::min(cv::max(mask, 0.0), 1.0);
  }
  weights = fitted(weights, input.size());
  cv::Mat inverse = 1.0 - weights;
  cv::Mat out;
  cv::blendLinear(input, back, weights, inverse, out);
  return out;
}

}  // namespace

std::shared_ptr<CIFilter> CIFilter::filterWithName(const std::string& name) {
  for (const char* known : kKnownFilters) {
    if (name == known) return std::shared_ptr<CIFilter>(new CIFilter(name));
  }
  return nullptr;
}

std::shared_ptr<CIFilter> CIFilter::filterWithName(const std::string& name, std::map<std::string, Value> parameters) {
  auto filter = filterWithName(name);
  if (filter) filter->parameters_ = std::move(parameters);
  return filter;
}

std::optional<CIImage> CIFilter::image(const std::string& key) const {
  const auto it = parameters_.find(key);
  if (it == parameters_.end()) return std::nullopt;
  if (const CIImage* image = std::get_if<CIImage>(&it->second)) return *image;
  return std::nullopt;
}

double CIFilter::number(const std::string& key, double fallback) const {
  const auto it = parameters_.find(key);
  if (it == parameters_.end()) return fallback;
  if (const double* value = std::get_if<double>(&it->second)) return std::isfinite(*value) ? *value : fallback;
  return fallback;
}

std::optional<CIImage> CIFilter::outputImage() const {
  installImageBufferPool();
  const auto input = image(kCIInputImageKey);
  if (!input || input->pixels().empty()) return std::nullopt;
  const cv::Mat& pixels = input->pixels();
  const std::string step = stepName(name_, parameters_);
  if (name_ == "CIGaussianBlur") {
    return input->withPixels(gaussianBlur(pixels, number("inputRadius", 10.0), input->isClamped()), step);
  }
  if (name_ == "CIGammaAdjust") {
    return input->withPixels(gammaAdjust(pixels, number("inputPower", 1.0)), step);
  }
  if (name_ == "CIBicubicScaleTransform") {
    const double scale = number("inputScale", 1.0);
    const double aspect = number("inputAspectRatio", 1.0);
    const double w = std::round(pixels.cols * scale * aspect);
    const double h = std::round(pixels.rows * scale);
    if (!(w >= 1 && h >= 1 && w <= media::CVPixelBuffer::kMaxSide && h <= media::CVPixelBuffer::kMaxSide)) {
      return std::nullopt;
    }
    cv::Mat out;
    cv::resize(pixels, out, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_CUBIC);
    return input->withPixels(std::move(out), step);
  }
  if (name_ == "CIColorThreshold") {
    return input->withPixels(threshold(pixels, number("inputThreshold", 0.5)), step);
  }
  if (name_ == "CIBlendWithMask") {
    const auto background = image(kCIInputBackgroundImageKey);
    const auto mask = image(kCIInputMaskImageKey);
    if (!background || !mask || background->pixels().empty() || mask->pixels().empty()) return std::nullopt;
    auto out = blendWithMask(pixels, background->pixels(), mask->pixels());
    if (!out) return std::nullopt;
    return input->withPixels(std::move(*out), step);
  }
  return std::nullopt;
}

std::optional<CIImage> applyingFilter(const CIImage& image, const std::string& name,
                                      std::map<std::string, CIFilter::Value> parameters) {
  parameters[kCIInputImageKey] = image;
  auto filter = CIFilter::filterWithName(name, std::move(parameters));
  if (!filter) return std::nullopt;
  return filter->outputImage();
}

}  // namespace platform::coreimage
