#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace platform::foundation {

// Key of the user-information entry that holds an error's human-readable description.
inline const std::string NSLocalizedDescriptionKey = "NSLocalizedDescription";
// Domain of errors that carry a POSIX error number as their code.
inline const std::string NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error value: a domain, a code within it and user information. Header-only, so that any layer
// can carry one without linking this library.
struct NSError {
    std::string domain;
    int64_t code = 0;
    std::map<std::string, std::string> userInfo;

    // The user information's description when it has one, otherwise a text naming domain and code.
    std::string localizedDescription() const {
        auto it = userInfo.find(NSLocalizedDescriptionKey);
        if (it != userInfo.end()) return it->second;
        return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
    }

    // "Error Domain=<domain> Code=<code> \"<localized description>\""
    std::string description() const {
        return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
    }

    bool operator==(const NSError&) const = default;
};

}  // namespace platform::foundation
