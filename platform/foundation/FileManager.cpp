#include "platform/foundation/FileManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform::foundation {

namespace {

std::mutex runtimeMutex;
std::string runtimeOverride;

bool isValidIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 255 || identifier == "." || identifier == "..") return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Makes `path` when missing, then checks that it is a real directory of this user that nobody else
// may enter.
bool ensurePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

FileManager& FileManager::defaultManager() {
    static auto* manager = new FileManager();
    return *manager;
}

void FileManager::setRuntimeDirectoryForTesting(const std::string& path) {
    std::lock_guard lock(runtimeMutex);
    runtimeOverride = path;
}

std::string FileManager::runtimeDirectory() const {
    {
        std::lock_guard lock(runtimeMutex);
        if (!runtimeOverride.empty()) return runtimeOverride;
    }
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
    return "/tmp/pelorix-" + std::to_string(::geteuid());
}

std::optional<std::string> FileManager::containerURLForSecurityApplicationGroupIdentifier(
    const std::string& identifier) const {
    if (!isValidIdentifier(identifier)) return std::nullopt;
    std::string base = runtimeDirectory();
    // The runtime directory itself may be shared (the fallback under /tmp is made here), so only
    // the levels below it have to be private.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    const std::string groups = base + "/pelorix-app-groups";
    if (!ensurePrivateDirectory(groups)) return std::nullopt;
    const std::string container = groups + "/" + identifier;
    if (!ensurePrivateDirectory(container)) return std::nullopt;
    return container;
}

}  // namespace platform::foundation
