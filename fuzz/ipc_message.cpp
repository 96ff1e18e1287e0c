// Fuzz target: binary decoding of the IPCMessage envelope that carries media samples between
// processes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Pelorix/Protos/IPCMessage.pb.h"
#include "fuzz/FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelorix::fuzz::silenceRuntimeLog();
  auto message = pelorix::decodeBinary<IPCMessage>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (message) pelorix::fuzz::checkDecoded(*message);
  return 0;
}
