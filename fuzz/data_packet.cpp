// Fuzz target: binary decoding of a DataPacket.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "fuzz/FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelorix::fuzz::silenceRuntimeLog();
  auto message = pelorix::decodeBinary<pelorix::DataPacket>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that does not decode is an accepted outcome, so the round-trip, text and hash checks run
  // only on a decoded message.
  if (message) pelorix::fuzz::checkDecoded(*message);
  return 0;
}
