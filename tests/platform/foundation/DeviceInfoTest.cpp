/*
 * Checks how kernel release texts become version numbers, that the system provider gives usable
 * answers on the running machine, and that a scoped provider replaces the current one only until
 * its scope ends.
 */
#include <gtest/gtest.h>

#include "platform/foundation/DeviceInfo.h"

namespace platform::foundation {
namespace {

TEST(SystemDeviceInfoProvider, ParsesKernelReleaseTexts) {
    struct Case {
        const char* release;
        OperatingSystemVersion version;
    };
    // Missing parts count as zero and whatever follows the third number is dropped:
    // "6.1.0-18-amd64" gives 6.1.0 and "4.19" gives 4.19.0. Text with no leading number gives
    // 0.0.0 instead of an error.
    for (const Case& c :
         {Case{"6.1.0-18-amd64", {6, 1, 0}}, Case{"5.15.133.1-microsoft", {5, 15, 133}}, Case{"4.19", {4, 19, 0}},
          Case{"7", {7, 0, 0}}, Case{"", {0, 0, 0}}, Case{"abc", {0, 0, 0}}}) {
        EXPECT_EQ(SystemDeviceInfoProvider::parseRelease(c.release), c.version) << c.release;
    }
}

TEST(SystemDeviceInfoProvider, ReadsTheRunningKernel) {
    SystemDeviceInfoProvider provider;
    EXPECT_FALSE(provider.machineName().empty());
    EXPECT_GT(provider.operatingSystemVersion().majorVersion, 0);
}

class FixedProvider : public DeviceInfoProvider {
public:
    OperatingSystemVersion operatingSystemVersion() const override { return {17, 0, 1}; }
    std::string machineName() const override { return "iPhone14,2"; }
};

TEST(DeviceInfo, ScopedProviderIsRestored) {
    auto before = DeviceInfo::provider();
    {
        ScopedDeviceInfoProvider scoped(std::make_shared<FixedProvider>());
        EXPECT_EQ(DeviceInfo::provider()->machineName(), "iPhone14,2");
    }
    EXPECT_EQ(DeviceInfo::provider(), before);
}

}  // namespace
}  // namespace platform::foundation
