/*
 * Keeps a process-wide map from names to factories behind one mutex. Lookups copy the factory
 * under the lock and run it afterwards, so a factory may use the registry itself.
 */
#include "platform/host/ProviderRegistry.h"

#include <map>
#include <mutex>

#include "platform/dispatch/ThreadAnnotations.h"

namespace olvex::core {

namespace {
struct Registry {
    platform::Mutex mutex;
    std::map<std::string, ProviderRegistry::Factory> factories GUARDED_BY(mutex);
};
// Created on first use, so modules can register from static initialisers in any order.
Registry& registry() {
    static Registry instance;
    return instance;
}
}  // namespace

void ProviderRegistry::registerProvider(const std::string& name, Factory factory) {
    std::lock_guard lock(registry().mutex);
    registry().factories[name] = std::move(factory);
}

std::shared_ptr<BaseWebRtcProvider> ProviderRegistry::make(const std::string& name,
                                                           std::shared_ptr<CallModuleDelegate> delegate) {
    Factory factory;
    {
        std::lock_guard lock(registry().mutex);
        auto it = registry().factories.find(name);
        if (it == registry().factories.end()) return nullptr;
        factory = it->second;
    }
    // A name registered with an empty function also gives null.
    return factory ? factory(std::move(delegate)) : nullptr;
}

// The provider is built before its type is known; one of another type is released again here.
std::shared_ptr<PelorixWebRtcProvider> ProviderRegistry::makePelorix(const std::string& name,
                                                                     std::shared_ptr<CallModuleDelegate> delegate) {
    return std::dynamic_pointer_cast<PelorixWebRtcProvider>(make(name, std::move(delegate)));
}

// Names come out sorted, as std::map keeps its keys in order.
std::vector<std::string> ProviderRegistry::names() {
    std::lock_guard lock(registry().mutex);
    std::vector<std::string> all;
    for (const auto& [name, factory] : registry().factories) all.push_back(name);
    return all;
}

}  // namespace olvex::core
