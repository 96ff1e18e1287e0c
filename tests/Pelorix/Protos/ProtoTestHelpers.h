#pragma once
// Helpers shared by the schema tests: hex byte strings and message factories for case tables.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace pelorix::test {

// "0a 01 61" -> the three bytes. Spaces are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

using MessageFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;

// A factory of an M filled by `fill`.
template <class M>
MessageFactory make(std::function<void(M&)> fill = {}) {
  return [fill] {
    auto m = std::make_unique<M>();
    if (fill) fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

}  // namespace pelorix::test
