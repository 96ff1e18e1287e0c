#pragma once
// How the host SDK finds a call provider: modules register a factory under their runtime name
// ("Module.Class"); the host makes a provider by that name with its CallModuleDelegate. Safe from
// any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/CallModuleDelegate.h"
#include "platform/host/PelorixWebRtcProvider.h"

namespace olvex::core {

class ProviderRegistry {
public:
    using Factory = std::function<std::shared_ptr<BaseWebRtcProvider>(std::shared_ptr<CallModuleDelegate>)>;

    // Registers (or replaces) the factory of a name.
    static void registerProvider(const std::string& name, Factory factory);
    // A new provider of that name; null when no module registered the name.
    static std::shared_ptr<BaseWebRtcProvider> make(const std::string& name, std::shared_ptr<CallModuleDelegate> delegate);
    // The same, for a provider that also speaks the Pelorix protocol; null otherwise.
    static std::shared_ptr<PelorixWebRtcProvider> makePelorix(const std::string& name,
                                                              std::shared_ptr<CallModuleDelegate> delegate);
    static std::vector<std::string> names();
};

}  // namespace olvex::core
