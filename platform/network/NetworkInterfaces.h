#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::network {

// The kinds of interface a network path can use.
enum class InterfaceType { other = 0, wifi = 1, cellular = 2, wiredEthernet = 3, loopback = 4 };

// One address of one interface, as getifaddrs reports it.
struct InterfaceAddress {
    std::string name;     // interface name, e.g. "eth0"
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // numeric text form
    bool isUp = false;
    bool isRunning = false;
    bool isLoopback = false;

    bool operator==(const InterfaceAddress&) const = default;
};

// Where interface facts come from; tests install their own with NetworkInterfaces::setProvider().
class NetworkInterfacesProvider {
public:
    virtual ~NetworkInterfacesProvider() = default;
    // The IPv4 and IPv6 addresses of every interface.
    virtual std::vector<InterfaceAddress> interfaceAddresses() const = 0;
    // The type of the interface that the current default path uses; nothing when there is none.
    virtual std::optional<InterfaceType> activeInterfaceType() const = 0;
};

// The system provider: getifaddrs for addresses; the default route's interface (IPv4, then IPv6)
// or else the first interface that is up, running, not loopback and holds an address; its type
// from sysfs (wireless -> wifi, cellular modem names -> cellular, Ethernet -> wiredEthernet).
class SystemNetworkInterfacesProvider final : public NetworkInterfacesProvider {
public:
    std::vector<InterfaceAddress> interfaceAddresses() const override;
    std::optional<InterfaceType> activeInterfaceType() const override;

    // Type of a named, non-loopback interface, read from sysfs.
    static InterfaceType typeOf(const std::string& name);
    // Type of a named interface from sysfs facts (exposed for tests).
    static InterfaceType classify(const std::string& name, bool isLoopback, bool isWireless, int arpType);
    // Interface of the default route in the text of /proc/net/route; nothing when there is none.
    static std::optional<std::string> defaultRouteInterface(const std::string& procNetRoute);
    // Interface of the default route in the text of /proc/net/ipv6_route.
    static std::optional<std::string> defaultRouteInterfaceIPv6(const std::string& procNetIpv6Route);
};

class NetworkInterfaces {
public:
    static std::vector<InterfaceAddress> interfaceAddresses();
    static std::optional<InterfaceType> activeInterfaceType();

    static std::shared_ptr<NetworkInterfacesProvider> provider();
    // nullptr restores the system provider.
    static void setProvider(std::shared_ptr<NetworkInterfacesProvider> provider);
};

// Installs a provider for the lifetime of the object and restores the previous one afterwards.
class ScopedNetworkInterfacesProvider {
public:
    explicit ScopedNetworkInterfacesProvider(std::shared_ptr<NetworkInterfacesProvider> provider);
    ~ScopedNetworkInterfacesProvider();
    ScopedNetworkInterfacesProvider(const ScopedNetworkInterfacesProvider&) = delete;
    ScopedNetworkInterfacesProvider& operator=(const ScopedNetworkInterfacesProvider&) = delete;

private:
    std::shared_ptr<NetworkInterfacesProvider> previous_;
};

}  // namespace platform::network
