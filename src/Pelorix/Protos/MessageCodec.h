#pragma once
// Decoding and encoding of schema messages with the options every caller uses: binary input keeps
// unknown fields and nests at most 100 levels (the outermost message counted); JSON input fails on
// a key that names no field, on a second member of one oneof and on nesting deeper than 100.
// A failed decode gives no message at all, never a half-filled one, and a text that says why.
//
// Any thread may call these.

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace pelorix {

inline constexpr int kNestingLimit = 100;

// Replaces `out` by the message decoded from `bytes`. On failure `out` is cleared, false is
// returned and `error` (when given) says why.
bool decodeBinaryInto(google::protobuf::Message& out, std::string_view bytes,
                      std::string* error = nullptr);
bool decodeJsonInto(google::protobuf::Message& out, std::string_view json,
                    std::string* error = nullptr);

// The proto3 JSON form: JSON names, defaults left out, 64-bit integers as strings, bytes as base64,
// unknown enum numbers as numbers.
std::string encodeJson(const google::protobuf::Message& message);

template <class M>
std::optional<M> decodeBinary(std::string_view bytes, std::string* error = nullptr) {
  std::optional<M> out(std::in_place);
  if (!decodeBinaryInto(*out, bytes, error)) out.reset();
  return out;
}

template <class M>
std::optional<M> decodeJson(std::string_view json, std::string* error = nullptr) {
  std::optional<M> out(std::in_place);
  if (!decodeJsonInto(*out, json, error)) out.reset();
  return out;
}

}  // namespace pelorix
