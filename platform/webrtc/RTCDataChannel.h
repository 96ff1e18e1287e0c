#pragma once
// A data channel and its delegate. The delegate is held weakly and is called on libwebrtc's
// thread; once the channel object is gone (or the delegate cleared), no call reaches it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/webrtc/RTCDataBuffer.h"
#include "platform/webrtc/RTCTypes.h"

namespace platform::webrtc {

class RTCDataChannel;

class RTCDataChannelDelegate {
 public:
  virtual ~RTCDataChannelDelegate() = default;
  virtual void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& dataChannel) {}
  // A message arrived.
  virtual void dataChannel(const std::shared_ptr<RTCDataChannel>& dataChannel, const RTCDataBuffer& buffer) {}
  virtual void dataChannelDidChangeBufferedAmount(const std::shared_ptr<RTCDataChannel>& dataChannel,
                                                  uint64_t amount) {}
};

class RTCDataChannel : public std::enable_shared_from_this<RTCDataChannel> {
 public:
  struct Impl;
  explicit RTCDataChannel(std::unique_ptr<Impl> impl);
  ~RTCDataChannel();

  std::string label() const;
  int channelId() const;  // -1 until the transport assigns one
  bool isOrdered() const;
  int maxPacketLifeTime() const;
  int maxRetransmits() const;
  std::string protocol() const;
  bool isNegotiated() const;
  RTCDataChannelState readyState() const;
  uint64_t bufferedAmount() const;

  std::shared_ptr<RTCDataChannelDelegate> delegate() const;
  void setDelegate(std::weak_ptr<RTCDataChannelDelegate> delegate);

  // Queues the message; false when the channel is not open or its buffer is full.
  bool sendData(const RTCDataBuffer& buffer);
  void close();

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
