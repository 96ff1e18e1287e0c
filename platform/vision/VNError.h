#pragma once

#include <stdexcept>
#include <string>

namespace platform::vision {

// An error of a vision request, with its localized description as what().
class VNError : public std::runtime_error {
 public:
  enum class Code : int { requestFailed = 3, unsupportedRequest = 6 };
  VNError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

}  // namespace platform::vision
