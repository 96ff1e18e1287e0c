#pragma once
// Loading the call module: registers PelorixProvider with the host SDK's provider registry under
// its runtime name, so the host can make it by that name. Safe to call more than once (the last
// options win).

#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"

namespace olvex::callmodule {

inline constexpr const char* kPelorixProviderRuntimeName = "OlvexPelorixCallModule.PelorixProvider";

void registerCallModule(SessionOptions options = {});

}  // namespace olvex::callmodule
