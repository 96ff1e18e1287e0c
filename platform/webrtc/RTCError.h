#pragma once
// The error libwebrtc reports for a failed operation: a type text (libwebrtc's error type,
// such as "INVALID_PARAMETER" or "SYNTAX_ERROR") and a message. Completion handlers receive
// it as a std::exception_ptr, null on success.

#include <exception>
#include <stdexcept>
#include <string>

namespace platform::webrtc {

class RTCError : public std::runtime_error {
 public:
  RTCError(std::string type, const std::string& message)
      : std::runtime_error(type + ": " + message), type_(std::move(type)), message_(message) {}
  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }

  static std::exception_ptr make(std::string type, const std::string& message) {
    return std::make_exception_ptr(RTCError(std::move(type), message));
  }

 private:
  std::string type_;
  std::string message_;
};

}  // namespace platform::webrtc
