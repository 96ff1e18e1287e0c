#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::foundation {

// A value of an Info.plist entry.
using PropertyListValue = std::variant<std::string, int64_t, double, bool>;

// The process's bundle and its Info.plist settings. The host sets the entries it needs at start
// (there is no file to read on this platform); every method may be called from any thread.
class Bundle {
public:
    static Bundle& main();

    // The entry under `key`, or nothing.
    std::optional<PropertyListValue> objectForInfoDictionaryKey(const std::string& key) const;
    // The entry under `key` when it is text.
    std::optional<std::string> stringForInfoDictionaryKey(const std::string& key) const;
    // Sets (or, with no value, removes) one entry.
    void setInfoDictionaryValue(const std::string& key, std::optional<PropertyListValue> value);

private:
    mutable platform::Mutex mutex_;
    std::map<std::string, PropertyListValue> info_ GUARDED_BY(mutex_);
};

}  // namespace platform::foundation
