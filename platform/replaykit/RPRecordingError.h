#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform::replaykit {

// An error of the screen recorder: a code and a localized description (what()). Completion
// handlers receive it as a std::exception_ptr, null on success. The codes are this layer's own.
class RPRecordingError : public std::runtime_error {
 public:
  enum class Code : int {
    unknown = -5800,
    userDeclined = -5801,
    failedToStart = -5803,
    failed = -5804,
    // A start while a recording runs.
    recordingInProgress = -5830,
  };

  RPRecordingError(Code code, const std::string& localizedDescription)
      : std::runtime_error(localizedDescription), code_(code) {}
  Code code() const { return code_; }
  std::string localizedDescription() const { return what(); }

  static std::exception_ptr make(Code code, const std::string& localizedDescription) {
    return std::make_exception_ptr(RPRecordingError(code, localizedDescription));
  }

 private:
  Code code_;
};

}  // namespace platform::replaykit
