#pragma once
// The sending side of a transceiver. Parameters are read and written as plain values:
// read them, change the encodings or the degradation preference, write them back.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/RTCMediaStreamTrack.h"
#include "platform/webrtc/RTCRtpParameters.h"

namespace platform::webrtc {

class RTCRtpSender {
 public:
  struct Impl;
  explicit RTCRtpSender(std::unique_ptr<Impl> impl);
  ~RTCRtpSender();

  std::string senderId() const;
  // Reads and writes of one sender's parameters through these wrappers, from any thread, take
  // turns: a read never makes a write of another thread fail as stale. Each waits for libwebrtc's
  // signalling thread while it holds its turn, so neither is called from libwebrtc's own callbacks.
  RTCRtpParameters parameters() const;
  // Applies the parameters; returns null on success, else the RTCError libwebrtc gave (for
  // example when the encodings no longer match the sender's, or a value is out of range).
  std::exception_ptr setParameters(const RTCRtpParameters& parameters);
  // Whether `error` (from setParameters) refused the write only because the parameters were read
  // again in between, past these wrappers (libwebrtc's transaction check): the same write, made
  // from a fresh read, can succeed.
  static bool isStaleWrite(const std::exception_ptr& error);

  // Fault injection for tests: the next setParameters of this sender (of any wrapper of the same
  // libwebrtc sender) is refused by libwebrtc itself, as `stale` (the parameters are read in
  // between) or as `unmodifiable` (an encoding's id is changed, which no write may do). Refusals
  // queue up in the order armed. Any thread.
  enum class RefusedWrite { stale, unmodifiable };
  void refuseNextWrite(RefusedWrite refusal);
  std::shared_ptr<RTCMediaStreamTrack> track() const;
  bool setTrack(const std::shared_ptr<RTCMediaStreamTrack>& track);
  std::vector<std::string> streamIds() const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class RTCRtpReceiver {
 public:
  struct Impl;
  explicit RTCRtpReceiver(std::unique_ptr<Impl> impl);
  ~RTCRtpReceiver();

  std::string receiverId() const;
  RTCRtpParameters parameters() const;
  // The received track; may be null.
  std::shared_ptr<RTCMediaStreamTrack> track() const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
