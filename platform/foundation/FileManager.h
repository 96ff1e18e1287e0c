#pragma once

#include <optional>
#include <string>

#include "platform/logging/Logging.h"

namespace platform::foundation {

// File-system services. The shared container of an app group is a private directory (mode 0700,
// owned by the calling user) under the user's runtime directory ($XDG_RUNTIME_DIR, or
// /tmp/pelorix-<uid> when that is not set), named after the group:
//   <runtime dir>/pelorix-app-groups/<identifier>
// Every process of the user that asks for the same identifier gets the same directory. The runtime
// directory itself must be a private directory of this user too (made 0700 when missing): a
// fallback directory under /tmp that another user made first is refused, not used. Safe to call
// from any thread.
class FileManager {
public:
    static FileManager& defaultManager();

    // The container's path, made on first use. Nothing for an identifier that is empty, longer than
    // 255 bytes, "." or "..", or holds a character outside letters, digits, ".", "-" and "_"; and
    // nothing when the directory cannot be made or is not a private directory of this user (so no
    // other user can place or read a socket in it). Links are never followed. When nothing is given,
    // `error` (if any) receives the reason, naming the directory at fault, and the file manager's
    // own log says it too, once per reason (at warning; a lookup refused again for the same reason
    // adds no line).
    std::optional<std::string> containerURLForSecurityApplicationGroupIdentifier(const std::string& identifier,
                                                                               std::string* error = nullptr) const;

    // The file manager's own log (label "FileManager").
    static platform::logging::Logger& log();

    // The runtime directory used in place of the user's (tests); an empty text restores the default.
    void setRuntimeDirectoryForTesting(const std::string& path);

private:
    std::string runtimeDirectory() const;
};

}  // namespace platform::foundation
