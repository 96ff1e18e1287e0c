#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform::avfoundation {

// An error of the capture framework: a code and a localized description (what()). Completion
// handlers receive it as a std::exception_ptr, null on success. The codes are this layer's own.
class AVError : public std::runtime_error {
 public:
  enum class Code : int {
    unknown = -11800,
    // The device is not in the catalogue (or no device was given).
    deviceNotAvailable = -11814,
    // The format is not one of the device's formats (or no format was given).
    formatUnsupported = -11815,
    // The frame rate is not positive or above every range of the format.
    frameRateUnsupported = -11816,
  };

  AVError(Code code, const std::string& localizedDescription)
      : std::runtime_error(localizedDescription), code_(code) {}
  Code code() const { return code_; }
  std::string localizedDescription() const { return what(); }

  static std::exception_ptr make(Code code, const std::string& localizedDescription) {
    return std::make_exception_ptr(AVError(code, localizedDescription));
  }

 private:
  Code code_;
};

}  // namespace platform::avfoundation
