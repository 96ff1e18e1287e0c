// Fuzz target: JSON decoding of a SignalResponse (text frames of the signalling socket).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "fuzz/FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelorix::fuzz::silenceRuntimeLog();
  auto message = pelorix::decodeJson<pelorix::SignalResponse>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  // Looks at the top-level message only; unknown fields inside nested messages would not be
  // counted here.
  if (message->GetReflection()->GetUnknownFields(*message).field_count() != 0) {
    pelorix::fuzz::fail("JSON input filled unknown fields");
  }
  pelorix::fuzz::checkDecoded(*message);
  // checkDecoded covers the binary form; this adds the JSON form, asking only that it decodes, not
  // that the result equals the message.
  if (!pelorix::decodeJson<pelorix::SignalResponse>(pelorix::encodeJson(*message))) {
    pelorix::fuzz::fail("written JSON does not decode");
  }
  return 0;
}
