#pragma once
// A room joined with nothing but the bare mechanisms, for the benchmark that puts the room client's
// connect beside it: a Boost.Beast WebSocket (plain ws) to the signalling URL, the protobuf
// messages read and written directly, and two bare libwebrtc peer connections from the layer's
// factory (the publisher with the "_reliable" and "_lossy" data channels, the subscriber answering
// the server's offer), candidates trickled both ways in the client's wire format.
// Benchmark-only: every call blocks the calling thread, each wait with a bound. Plain C++
// interface; libwebrtc and Boost stay inside.

#include <chrono>
#include <memory>
#include <string>

#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCPeerConnectionFactory.h"

namespace platform::webrtc::baseline {

class BareRoomSession {
 public:
  // The peer connections come from `factory` with `configuration` (as the client makes its own).
  BareRoomSession(RTCPeerConnectionFactory& factory, const RTCConfiguration& configuration);
  ~BareRoomSession();
  BareRoomSession(const BareRoomSession&) = delete;
  BareRoomSession& operator=(const BareRoomSession&) = delete;

  // Joins at `url` ("ws://host:port/path?query", an IP address as host, IPv6 in brackets) and returns
  // once the primary connection reports connected: an empty string then, else what did not happen
  // within `bound`. Only a subscriber-primary room is covered (the publisher is not negotiated).
  std::string connect(const std::string& url, std::chrono::milliseconds bound);

  // Sends the leave request, waits (within `bound`) for the server to close the socket, and closes
  // both peer connections. Safe after a failed connect.
  void leave(std::chrono::milliseconds bound);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::webrtc::baseline
