#pragma once
// Equality and hashing of schema messages, beyond what the protobuf runtime offers: every field is
// compared by value (floats numerically: NaN equals nothing, -0 equals 0), sub-messages by presence
// and then content, oneofs by member and payload, and finally the unknown fields byte for byte.
// The hash is taken over the deterministic binary form, so equal messages hash alike.
//
// Any thread may call these on messages it may read.

#include <concepts>
#include <cstddef>
#include <functional>

#include <google/protobuf/message.h>

namespace pelorix {

template <class M>
concept SchemaMessage = std::derived_from<M, google::protobuf::Message>;

// True when both are of the same message type and equal by the rules above.
bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);

// Hash of the message's binary form (fields in number order, defaults left out, map entries
// sorted by key) followed by its unknown fields.
std::size_t messageHash(const google::protobuf::Message& message);

template <SchemaMessage M>
bool operator==(const M& a, const M& b) {
  return messagesEqual(a, b);
}

struct MessageHasher {
  std::size_t operator()(const google::protobuf::Message& m) const { return messageHash(m); }
};

}  // namespace pelorix

// The IPC schema has no package, so its messages live in the global namespace.
class IPCMessage;
class IPCMessage_Buffer;
class IPCMessage_Buffer_Video;
class IPCMessage_Buffer_AudioApp;
class IPCMessage_Buffer_AudioMic;
bool operator==(const IPCMessage& a, const IPCMessage& b);
bool operator==(const IPCMessage_Buffer& a, const IPCMessage_Buffer& b);
bool operator==(const IPCMessage_Buffer_Video& a, const IPCMessage_Buffer_Video& b);
bool operator==(const IPCMessage_Buffer_AudioApp& a, const IPCMessage_Buffer_AudioApp& b);
bool operator==(const IPCMessage_Buffer_AudioMic& a, const IPCMessage_Buffer_AudioMic& b);

template <pelorix::SchemaMessage M>
struct std::hash<M> {
  std::size_t operator()(const M& m) const { return pelorix::messageHash(m); }
};
