#pragma once
// Properties every decoded message must have, checked by the fuzz targets.

#include <cstdlib>
#include <iostream>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Protos/MessageEquality.h"
#include "Pelorix/Protos/MessageText.h"

namespace pelorix::fuzz {

// The runtime logs invalid UTF-8 at error level; the fuzzers feed it all the time.
inline void silenceRuntimeLog() {
  static const bool done = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void fail(const char* what) {
  std::cerr << "fuzz property violated: " << what << "\n";
  std::abort();
}

// Writing a decoded message and reading it back gives the same bytes again, and the text form,
// hash and equality run on it.
template <class M>
void checkDecoded(const M& message) {
  const std::string once = message.SerializeAsString();
  auto again = decodeBinary<M>(once);
  if (!again) fail("written form does not decode");
  if (again->SerializeAsString() != once) fail("written form changes on a second pass");
  (void)textForm(message);
  M copy = message;
  if (messagesEqual(copy, message) && messageHash(copy) != messageHash(message)) {
    fail("equal messages hash differently");
  }
}

}  // namespace pelorix::fuzz
