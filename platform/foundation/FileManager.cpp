#include "platform/foundation/FileManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::foundation {

namespace {

platform::Mutex runtimeMutex;
std::string runtimeOverride GUARDED_BY(runtimeMutex);

platform::Mutex refusalsMutex;
std::set<std::string> loggedRefusals GUARDED_BY(refusalsMutex);

// Says in the file manager's log why a container was refused, the first time for this reason.
void logRefusal(const std::string& reason) {
    {
        std::lock_guard lock(refusalsMutex);
        if (!loggedRefusals.insert(reason).second) return;
    }
    FileManager::log().log(platform::logging::Level::warning, "no app group container: " + reason, "platform", __FILE__,
                           __func__, __LINE__);
}

bool isValidIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 255 || identifier == "." || identifier == "..") return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Makes `path` (mode 0700) when missing, then checks, without following a link, that it is a real
// directory of this user that nobody else may enter; a failed check names its reason in `error`.
bool ensurePrivateDirectory(const std::string& path, std::string* error) {
    auto refuse = [&](const std::string& reason) {
        if (error) *error = path + " " + reason;
    };
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        refuse(std::string("cannot be made: ") + std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        refuse(std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        refuse("is not a directory");
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        refuse("belongs to uid " + std::to_string(info.st_uid) + ", not to uid " + std::to_string(::geteuid()));
        return false;
    }
    if ((info.st_mode & 0777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
        refuse(std::string("has mode ") + mode + ", not 0700");
        return false;
    }
    return true;
}

}  // namespace

platform::logging::Logger& FileManager::log() {
    static auto* logger = new platform::logging::Logger("FileManager");
    return *logger;
}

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
    const std::string& identifier, std::string* error) const {
    std::string reason;
    auto refuse = [&]() -> std::optional<std::string> {
        logRefusal(reason);
        if (error) *error = reason;
        return std::nullopt;
    };
    if (!isValidIdentifier(identifier)) {
        reason = "invalid app group identifier";
        return refuse();
    }
    std::string base = runtimeDirectory();
    // The base holds the levels below it: were it another user's (the fallback under /tmp can be made
    // by anyone before us), that user could swap in a socket of their own. It must be ours and 0700.
    if (!ensurePrivateDirectory(base, &reason)) return refuse();
    const std::string groups = base + "/pelorix-app-groups";
    if (!ensurePrivateDirectory(groups, &reason)) return refuse();
    const std::string container = groups + "/" + identifier;
    if (!ensurePrivateDirectory(container, &reason)) return refuse();
    return container;
}

}  // namespace platform::foundation
