/*
 * Registers a factory under the provider's runtime name; the lambda keeps its own copy of the
 * options and hands it to PelorixProvider::make with each delegate.
 */
#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"

#include "platform/host/ProviderRegistry.h"

namespace olvex::callmodule {

void registerCallModule(SessionOptions options) {
    olvex::core::ProviderRegistry::registerProvider(
        kPelorixProviderRuntimeName, [options](std::shared_ptr<olvex::core::CallModuleDelegate> delegate) {
            return std::static_pointer_cast<olvex::core::BaseWebRtcProvider>(
                PelorixProvider::make(std::move(delegate), options));
        });
}

}  // namespace olvex::callmodule
