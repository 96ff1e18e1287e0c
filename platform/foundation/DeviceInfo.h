#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::foundation {

struct OperatingSystemVersion {
    int64_t majorVersion = 0;
    int64_t minorVersion = 0;
    int64_t patchVersion = 0;

    bool operator==(const OperatingSystemVersion&) const = default;
};

// Where the device facts come from. The system provider asks the kernel (uname); tests install
// their own with DeviceInfo::setProvider().
class DeviceInfoProvider {
public:
    virtual ~DeviceInfoProvider() = default;
    virtual OperatingSystemVersion operatingSystemVersion() const = 0;
    // The hardware machine name (uname's machine field), byte for byte up to the first zero byte.
    virtual std::string machineName() const = 0;
};

// Reads the running kernel: the version from uname's release ("6.1.0-18-amd64" gives 6.1.0),
// the machine name from uname's machine field.
class SystemDeviceInfoProvider final : public DeviceInfoProvider {
public:
    OperatingSystemVersion operatingSystemVersion() const override;
    std::string machineName() const override;

    // Leading "major[.minor[.patch]]" numbers of a release text; missing parts are 0.
    static OperatingSystemVersion parseRelease(const std::string& release);
};

// Process-wide access point to the current provider. Thread-safe.
class DeviceInfo {
public:
    static std::shared_ptr<DeviceInfoProvider> provider();
    // Installs a provider; nullptr restores the system provider.
    static void setProvider(std::shared_ptr<DeviceInfoProvider> provider);
};

// Installs a provider for the lifetime of the object and restores the previous one afterwards.
class ScopedDeviceInfoProvider {
public:
    explicit ScopedDeviceInfoProvider(std::shared_ptr<DeviceInfoProvider> provider);
    ~ScopedDeviceInfoProvider();
    ScopedDeviceInfoProvider(const ScopedDeviceInfoProvider&) = delete;
    ScopedDeviceInfoProvider& operator=(const ScopedDeviceInfoProvider&) = delete;

private:
    std::shared_ptr<DeviceInfoProvider> previous_;
};

}  // namespace platform::foundation
