#pragma once
// Helpers for the tests that run the demo's broadcast extension as a process: where the build put
// it, and a private runtime directory that the test process and the extensions it starts share.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorix::testing {

inline std::string broadcastExtensionDirectory() { return PELORIX_BROADCAST_EXTENSION_DIR; }

// Sets XDG_RUNTIME_DIR to a new private directory for the life of the object (the extension
// inherits it from the process that starts it, and so finds the same app-group container).
class ScopedRuntimeDirectory {
public:
    ScopedRuntimeDirectory() {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
        char pattern[] = "/tmp/pelorix-extension-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~ScopedRuntimeDirectory() {
        if (previous_) {
            ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScopedRuntimeDirectory(const ScopedRuntimeDirectory&) = delete;
    ScopedRuntimeDirectory& operator=(const ScopedRuntimeDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

}  // namespace pelorix::testing
