/*
 * Lists the machine's network addresses and works out what kind of interface carries its traffic,
 * from getifaddrs, /proc/net and /sys/class/net. Callers go through the static functions of
 * NetworkInterfaces, which pass each call to the current provider, a process-wide object behind a
 * mutex that can be replaced for a scope. The parsing and classifying steps take plain text and
 * values, so they can run without a real network.
 */
#include "platform/network/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::network {
namespace {

// Both live until the process ends: the connectivity listener's queue may still be reading them
// while static destructors run at exit.
std::mutex& providerMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<NetworkInterfacesProvider>& currentProvider() {
    static auto* provider =
        new std::shared_ptr<NetworkInterfacesProvider>(std::make_shared<SystemNetworkInterfacesProvider>());
    return *provider;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream buffer;
    // Reads to the end of the stream instead of asking for a size, since files under /proc report
    // a size of 0. A file that cannot be opened gives the same empty text as an empty one.
    buffer << in.rdbuf();
    return buffer.str();
}

int arpTypeOf(const std::string& name) {
    std::string text = readFile("/sys/class/net/" + name + "/type");
    try {
        // The value -1 stands for unreadable or non-numeric text and equals none of the ARPHRD
        // constants that classify tests.
        return text.empty() ? -1 : std::stoi(text);
    } catch (...) {
        return -1;
    }
}

bool isWirelessInterface(const std::string& name) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error; the check then counts as
    // false.
    return std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec) ||
           std::filesystem::exists("/sys/class/net/" + name + "/phy80211", ec);
}

bool hasPrefix(const std::string& text, const char* prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<InterfaceAddress> SystemNetworkInterfacesProvider::interfaceAddresses() const {
    std::vector<InterfaceAddress> result;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        int family = entry->ifa_addr->sa_family;
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) continue;
        } else if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text))) continue;
        } else {
            // Entries of other families, such as the link-layer ones, are dropped, so an interface
            // without an IP address does not appear at all.
            continue;
        }
        InterfaceAddress address;
        address.name = entry->ifa_name;
        address.family = family;
        address.address = text;
        address.isUp = (entry->ifa_flags & IFF_UP) != 0;
        address.isRunning = (entry->ifa_flags & IFF_RUNNING) != 0;
        address.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        result.push_back(std::move(address));
    }
    freeifaddrs(list);
    return result;
}

InterfaceType SystemNetworkInterfacesProvider::classify(const std::string& name, bool isLoopback, bool isWireless,
                                                        int arpType) {
    // The order of the tests matters. Wi-Fi and some mobile interfaces also report ARPHRD_ETHER,
    // so that test has to come after theirs: wlan0 with a wireless directory gives wifi, and wwan0
    // with the Ethernet type gives cellular, while eth0 falls through to wiredEthernet.
    if (isLoopback || arpType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    if (isWireless) return InterfaceType::wifi;
    if (hasPrefix(name, "wwan") || hasPrefix(name, "wwp") || hasPrefix(name, "rmnet") || hasPrefix(name, "ccmni") ||
        arpType == ARPHRD_PPP) {
        return InterfaceType::cellular;
    }
    if (arpType == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

std::optional<std::string> SystemNetworkInterfacesProvider::defaultRouteInterface(const std::string& procNetRoute) {
    std::istringstream in(procNetRoute);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCnt, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
        // The mask is needed as well: a route that covers half of the address space can also have
        // the destination 00000000, but its mask is 00000080, so it is not a default route.
        if (destination == "00000000" && mask == "00000000") return name;
    }
    return std::nullopt;
}

std::optional<std::string> SystemNetworkInterfacesProvider::defaultRouteInterfaceIPv6(
    const std::string& procNetIpv6Route) {
    std::istringstream in(procNetIpv6Route);
    std::string line;
    // Unlike the IPv4 table, this one has no header line, so the first line is already data.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, prefixLength, source, sourcePrefix, nextHop, metric, refCnt, use, flags, name;
        if (!(fields >> destination >> prefixLength >> source >> sourcePrefix >> nextHop >> metric >> refCnt >> use >>
              flags >> name)) {
            continue;
        }
        // The prefix length tells a default route from a longer prefix that also starts at zero.
        // The kernel can list a default entry on lo, which leads nowhere, so it is passed over.
        if (destination == std::string(32, '0') && prefixLength == "00" && name != "lo") return name;
    }
    return std::nullopt;
}

InterfaceType SystemNetworkInterfacesProvider::typeOf(const std::string& name) {
    // Passing false for the loopback flag still lets lo be recognised, through its ARP type.
    return classify(name, false, isWirelessInterface(name), arpTypeOf(name));
}

std::optional<InterfaceType> SystemNetworkInterfacesProvider::activeInterfaceType() const {
    std::optional<std::string> active = defaultRouteInterface(readFile("/proc/net/route"));
    // The IPv6 table is read only if IPv4 has no default route. Without either, the first running
    // interface that is not loopback is taken.
    if (!active) active = defaultRouteInterfaceIPv6(readFile("/proc/net/ipv6_route"));
    if (!active) {
        for (const auto& address : interfaceAddresses()) {
            if (address.isUp && address.isRunning && !address.isLoopback) {
                active = address.name;
                break;
            }
        }
    }
    if (!active) return std::nullopt;
    unsigned index = if_nametoindex(active->c_str());
    // An index of 0 means no interface has this name now; it may have vanished since the table was
    // read.
    if (index == 0) return std::nullopt;
    return classify(*active, false, isWirelessInterface(*active), arpTypeOf(*active));
}

std::vector<InterfaceAddress> NetworkInterfaces::interfaceAddresses() {
    return provider()->interfaceAddresses();
}

std::optional<InterfaceType> NetworkInterfaces::activeInterfaceType() {
    return provider()->activeInterfaceType();
}

std::shared_ptr<NetworkInterfacesProvider> NetworkInterfaces::provider() {
    std::lock_guard lock(providerMutex());
    // Returns a copy of the pointer, so a provider replaced during a call lives until that call
    // ends, and the call itself runs without the mutex.
    return currentProvider();
}

void NetworkInterfaces::setProvider(std::shared_ptr<NetworkInterfacesProvider> provider) {
    std::lock_guard lock(providerMutex());
    currentProvider() = provider ? std::move(provider) : std::make_shared<SystemNetworkInterfacesProvider>();
}

ScopedNetworkInterfacesProvider::ScopedNetworkInterfacesProvider(std::shared_ptr<NetworkInterfacesProvider> provider)
    : previous_(NetworkInterfaces::provider()) {
    NetworkInterfaces::setProvider(std::move(provider));
}

ScopedNetworkInterfacesProvider::~ScopedNetworkInterfacesProvider() {
    NetworkInterfaces::setProvider(previous_);
}

}  // namespace platform::network
