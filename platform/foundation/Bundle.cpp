/*
 * Keeps the settings in a map behind one mutex and hands out copies, so a result stays valid when
 * another thread changes the entry.
 */
#include "platform/foundation/Bundle.h"

namespace platform::foundation {

Bundle& Bundle::main() {
    // Never deleted, so it stays usable during static destruction.
    static auto* bundle = new Bundle();
    return *bundle;
}

std::optional<PropertyListValue> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Bundle::stringForInfoDictionaryKey(const std::string& key) const {
    // The lookup locks mutex_ itself; holding it here too would deadlock.
    auto value = objectForInfoDictionaryKey(key);
    if (!value) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&*value)) return *text;
    return std::nullopt;
}

void Bundle::setInfoDictionaryValue(const std::string& key, std::optional<PropertyListValue> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        info_[key] = std::move(*value);
    } else {
        info_.erase(key);
    }
}

}  // namespace platform::foundation
