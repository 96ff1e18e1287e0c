/*
 * Answers device questions through one process-wide provider that a mutex guards. Callers get a
 * shared_ptr copy, so a provider in use outlives its replacement, and its queries run outside the
 * lock.
 */
#include "platform/foundation/DeviceInfo.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstring>
#include <mutex>

namespace platform::foundation {
namespace {

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Call with providerMutex() held, for as long as the returned reference is used.
std::shared_ptr<DeviceInfoProvider>& currentProvider() {
    static std::shared_ptr<DeviceInfoProvider> provider = std::make_shared<SystemDeviceInfoProvider>();
    return provider;
}

}  // namespace

OperatingSystemVersion SystemDeviceInfoProvider::parseRelease(const std::string& release) {
    OperatingSystemVersion version;
    int64_t* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
    size_t i = 0;
    for (auto* part : parts) {
        // A part that does not start with a digit ends the parse, so "6.x" gives 6.0.0.
        if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) break;
        int64_t value = 0;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
            // Stops growing at nine significant digits, so a long run cannot overflow, while the
            // digits left are still skipped: "12345678901" gives 123456789.
            if (value < 100000000) value = value * 10 + (release[i] - '0');
            ++i;
        }
        *part = value;
        if (i >= release.size() || release[i] != '.') break;
        ++i;
    }
    return version;
}

OperatingSystemVersion SystemDeviceInfoProvider::operatingSystemVersion() const {
    struct utsname info;
    std::memset(&info, 0, sizeof(info));
    if (uname(&info) != 0) return {};
    return parseRelease(std::string(info.release, strnlen(info.release, sizeof(info.release))));
}

std::string SystemDeviceInfoProvider::machineName() const {
    struct utsname info;
    std::memset(&info, 0, sizeof(info));
    if (uname(&info) != 0) return {};
    return std::string(info.machine, strnlen(info.machine, sizeof(info.machine)));
}

std::shared_ptr<DeviceInfoProvider> DeviceInfo::provider() {
    std::lock_guard lock(providerMutex());
    return currentProvider();
}

void DeviceInfo::setProvider(std::shared_ptr<DeviceInfoProvider> provider) {
    std::lock_guard lock(providerMutex());
    currentProvider() = provider ? std::move(provider) : std::make_shared<SystemDeviceInfoProvider>();
}

// previous_ is read before the body replaces the provider. Nested scopes must end in reverse
// order, or the wrong provider is left installed.
ScopedDeviceInfoProvider::ScopedDeviceInfoProvider(std::shared_ptr<DeviceInfoProvider> provider)
    : previous_(DeviceInfo::provider()) {
    DeviceInfo::setProvider(std::move(provider));
}

ScopedDeviceInfoProvider::~ScopedDeviceInfoProvider() {
    DeviceInfo::setProvider(previous_);
}

}  // namespace platform::foundation
