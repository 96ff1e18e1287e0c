#pragma once
// A transceiver: one media section of a peer connection with its sender and receiver.

#include <memory>
#include <optional>
#include <string>

#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCRtpTransceiverInit.h"

namespace platform::webrtc {

class RTCRtpTransceiver {
 public:
  struct Impl;
  explicit RTCRtpTransceiver(std::unique_ptr<Impl> impl);
  ~RTCRtpTransceiver();

  RTCRtpMediaType mediaType() const;
  std::string mid() const;  // empty until negotiated
  std::shared_ptr<RTCRtpSender> sender() const;
  std::shared_ptr<RTCRtpReceiver> receiver() const;
  bool isStopped() const;
  RTCRtpTransceiverDirection direction() const;
  std::optional<RTCRtpTransceiverDirection> currentDirection() const;
  // Returns null on success, else the RTCError.
  std::exception_ptr setDirection(RTCRtpTransceiverDirection direction);
  // Stops at once, without negotiation: the answer this side makes next rejects the m-section.
  void stopInternal();
  // Stops sending and receiving at once; the next offer this side makes rejects the m-section, and
  // the transceiver is stopped once that offer is answered. Returns null on success, else the
  // RTCError.
  std::exception_ptr stopStandard();

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
