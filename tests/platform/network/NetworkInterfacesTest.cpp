#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/network/NetworkInterfaces.h"

namespace platform::network {
namespace {

TEST(SystemNetworkInterfaces, ListsTheLoopbackAddress) {
    SystemNetworkInterfacesProvider provider;
    auto addresses = provider.interfaceAddresses();
    bool loopback = std::any_of(addresses.begin(), addresses.end(), [](const InterfaceAddress& a) {
        return a.isLoopback && a.family == AF_INET && a.address == "127.0.0.1";
    });
    EXPECT_TRUE(loopback);
}

TEST(SystemNetworkInterfaces, ClassifiesInterfaces) {
    struct Case {
        const char* name;
        bool loopback;
        bool wireless;
        int arpType;
        InterfaceType type;
    };
    for (const Case& c : {Case{"lo", true, false, ARPHRD_LOOPBACK, InterfaceType::loopback},
                          Case{"wlan0", false, true, ARPHRD_ETHER, InterfaceType::wifi},
                          Case{"eth0", false, false, ARPHRD_ETHER, InterfaceType::wiredEthernet},
                          Case{"wwan0", false, false, ARPHRD_NONE, InterfaceType::cellular},
                          Case{"ppp0", false, false, ARPHRD_PPP, InterfaceType::cellular},
                          Case{"tun0", false, false, ARPHRD_NONE, InterfaceType::other}}) {
        EXPECT_EQ(SystemNetworkInterfacesProvider::classify(c.name, c.loopback, c.wireless, c.arpType), c.type)
            << c.name;
    }
}

TEST(SystemNetworkInterfaces, FindsTheDefaultRoute) {
    const std::string ipv4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t0011A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    EXPECT_EQ(SystemNetworkInterfacesProvider::defaultRouteInterface(ipv4), "wlan0");
    EXPECT_FALSE(SystemNetworkInterfacesProvider::defaultRouteInterface("Iface\tDestination\n"));

    const std::string ipv6 =
        "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000000 00000001 00000000 00200001 lo\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n";
    EXPECT_EQ(SystemNetworkInterfacesProvider::defaultRouteInterfaceIPv6(ipv6), "eth0");
}

class FakeProvider : public NetworkInterfacesProvider {
public:
    std::vector<InterfaceAddress> interfaceAddresses() const override { return {}; }
    std::optional<InterfaceType> activeInterfaceType() const override { return InterfaceType::cellular; }
};

TEST(NetworkInterfaces, ScopedProviderReplacesAndRestores) {
    auto before = NetworkInterfaces::provider();
    {
        ScopedNetworkInterfacesProvider scoped(std::make_shared<FakeProvider>());
        EXPECT_EQ(NetworkInterfaces::activeInterfaceType(), InterfaceType::cellular);
    }
    EXPECT_EQ(NetworkInterfaces::provider(), before);
}

}  // namespace
}  // namespace platform::network
