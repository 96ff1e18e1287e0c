/*
 * Watches the machine's network path and reports changes to registered monitors. A change arrives
 * from the rtnetlink thread, from a scripted source or from a replaced source, and goes through
 * sourceChanged to the report method of each live monitor. The monitor then reads the shared
 * source on its own queue, compares the result with the last path it saw and calls its handler
 * only if they differ. The source and the list of monitors are process-wide and share one mutex,
 * while each monitor guards its own state with another. Set the handler before calling start, or
 * the first report may find none.
 */
#include "platform/network/NWPathMonitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace platform::network {
namespace {

std::mutex& registryMutex() {
    // Allocated once and never freed, like the two objects below, because the detached watcher
    // thread can still use them while static destructors run at exit.
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<PathSource>& sourceSlot() {
    static auto* slot = new std::shared_ptr<PathSource>(std::make_shared<SystemPathSource>());
    return *slot;
}

std::vector<std::weak_ptr<NWPathMonitor>>& runningMonitors() {
    static auto* monitors = new std::vector<std::weak_ptr<NWPathMonitor>>();
    return *monitors;
}

// One thread for the process that listens for link, address and route changes.
void startNetlinkWatcher() {
    static std::once_flag once;
    // The lambda returns normally even when the socket cannot be opened or bound, so call_once
    // counts it as done and later calls do not try again.
    std::call_once(once, [] {
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return;
        }
        // The thread takes over the descriptor and closes it when its loop ends. It is detached
        // because nothing joins it.
        std::thread([fd] {
            char buffer[8192];
            for (;;) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // The message content is not parsed. It only signals that something changed; the
                // monitors read the full path again and drop it if it equals the last one, so a
                // burst of messages for one change does no harm.
                NWPathMonitor::sourceChanged();
            }
            ::close(fd);
        }).detach();
    });
}

}  // namespace

std::string interfaceTypeName(InterfaceType type) {
    switch (type) {
        case InterfaceType::other: return "other";
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::wiredEthernet: return "wiredEthernet";
        case InterfaceType::loopback: return "loopback";
    }
    // Reached only for a value outside the enumerators. With no default case, the compiler can
    // warn when a new enumerator is left out of the switch.
    return "other";
}

std::string statusName(NWPath::Status status) {
    switch (status) {
        case NWPath::Status::satisfied: return "satisfied";
        case NWPath::Status::unsatisfied: return "unsatisfied";
        case NWPath::Status::requiresConnection: return "requiresConnection";
    }
    return "unsatisfied";
}

std::optional<std::string> NWInterface::address(int family) const {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || list == nullptr) return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if (entry->ifa_addr->sa_family != family || name != entry->ifa_name) continue;
        socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        char host[1025];
        // NI_NUMERICHOST formats the address as digits without a name lookup, so this does not
        // wait for DNS. The text is copied into the string before the list is freed.
        if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) found = host;
    }
    freeifaddrs(list);
    return found;
}

bool NWPath::usesInterfaceType(InterfaceType type) const {
    // An unsatisfied path uses no interface type, even if a matching interface is listed.
    // Otherwise any listed interface counts, not just the first.
    return status == Status::satisfied &&
           std::any_of(availableInterfaces.begin(), availableInterfaces.end(), [&](const NWInterface& i) { return i.type == type; });
}

std::string NWPath::description() const {
    std::string text = statusName(status);
    if (!availableInterfaces.empty()) {
        text += " (interfaces:";
        // Two interfaces give, for example, "satisfied (interfaces: eth0(wiredEthernet)
        // wlan0(wifi))".
        for (const auto& i : availableInterfaces) text += " " + i.name + "(" + interfaceTypeName(i.type) + ")";
        text += ")";
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> SystemPathSource::defaultRoutes(const std::string& procNetRoute) {
    std::vector<std::pair<std::string, std::string>> routes;
    std::istringstream in(procNetRoute);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        // A destination of eight zeros marks a default route; other rows and rows with fewer than
        // three fields are skipped.
        if (!(fields >> iface >> destination >> gateway) || destination != "00000000") continue;
        unsigned long raw = 0;
        try {
            // The lowest byte becomes the first number of the address: 0100000A has the low byte
            // 0A, so the text starts with 10 and ends with 1. Text that is not hexadecimal throws,
            // and the row is skipped.
            raw = std::stoul(gateway, nullptr, 16);
        } catch (...) {
            continue;
        }
        // The kernel prints the address in host byte order (little-endian here).
        std::string text = std::to_string(raw & 0xff) + "." + std::to_string((raw >> 8) & 0xff) + "." +
                           std::to_string((raw >> 16) & 0xff) + "." + std::to_string((raw >> 24) & 0xff);
        routes.emplace_back(iface, text);
    }
    return routes;
}

NWPath SystemPathSource::currentPath() {
    NWPath path;
    std::set<std::string> seen;
    for (const auto& a : NetworkInterfaces::interfaceAddresses()) {
        // The list has one entry per address, so an interface with both an IPv4 and an IPv6
        // address appears twice; the set keeps its first entry only.
        if (!a.isUp || !a.isRunning || a.isLoopback || !seen.insert(a.name).second) continue;
        path.availableInterfaces.push_back(
            NWInterface{a.name, SystemNetworkInterfacesProvider::typeOf(a.name), if_nametoindex(a.name.c_str())});
    }
    std::ifstream file("/proc/net/route");
    std::stringstream text;
    text << file.rdbuf();
    for (const auto& [iface, gateway] : defaultRoutes(text.str())) {
        path.gateways.push_back(gateway);
        // The interface of the default route goes first: it is the one the path uses.
        auto it = std::find_if(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                               [&name = iface](const NWInterface& i) { return i.name == name; });
        // Moves one element to the front and keeps the order of the others: eth0, wlan0, usb0 with
        // the route on wlan0 becomes wlan0, eth0, usb0.
        if (it != path.availableInterfaces.end()) std::rotate(path.availableInterfaces.begin(), it, it + 1);
    }
    // Both parts are needed: an interface that is up but has no default route leaves the path
    // unsatisfied.
    path.status = !path.availableInterfaces.empty() && !path.gateways.empty() ? NWPath::Status::satisfied
                                                                              : NWPath::Status::unsatisfied;
    return path;
}

NWPath ScriptedPathSource::currentPath() {
    std::lock_guard lock(mutex_);
    return path_;
}

void ScriptedPathSource::setPath(NWPath path) {
    {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    // Called after the lock is released, because the monitors answer by reading currentPath, which
    // takes the same mutex.
    NWPathMonitor::sourceChanged();
}

// The constructor is private, so make_shared cannot reach it. A shared_ptr must own the monitor
// because start and report rely on weak_from_this.
std::shared_ptr<NWPathMonitor> NWPathMonitor::make() { return std::shared_ptr<NWPathMonitor>(new NWPathMonitor()); }

NWPath NWPathMonitor::currentPath() const { return source()->currentPath(); }

void NWPathMonitor::setPathUpdateHandler(std::function<void(const NWPath&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void NWPathMonitor::start(std::shared_ptr<platform::dispatch::DispatchQueue> queue) {
    {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }
    {
        std::lock_guard lock(registryMutex());
        // The registry holds the monitor weakly, so the caller must keep it alive to go on getting
        // reports. The queue is stored first, so a change arriving right after this line already
        // finds it.
        runningMonitors().push_back(weak_from_this());
    }
    if (std::dynamic_pointer_cast<SystemPathSource>(source())) startNetlinkWatcher();
    report();
}

void NWPathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    // Nothing clears this flag, so a cancelled monitor cannot be started again. A handler that
    // report has already copied may still run after cancel returns.
    cancelled_ = true;
    handler_ = nullptr;
}

void NWPathMonitor::report() {
    std::shared_ptr<platform::dispatch::DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || !queue_) return;
        queue = queue_;
    }
    // Read and compare on the monitor's queue, so reports keep their order.
    queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        NWPath path = source()->currentPath();
        std::function<void(const NWPath&)> handler;
        {
            std::lock_guard lock(self->mutex_);
            // Checked again because cancel may have run while this task waited in the queue.
            if (self->cancelled_ || (self->last_ && *self->last_ == path)) return;
            self->last_ = path;
            handler = self->handler_;
        }
        // Called without the lock, so the handler may itself call cancel or setPathUpdateHandler.
        if (handler) handler(path);
    });
}

void NWPathMonitor::setSource(std::shared_ptr<PathSource> source) {
    {
        std::lock_guard lock(registryMutex());
        sourceSlot() = source ? std::move(source) : std::make_shared<SystemPathSource>();
    }
    // Must stay outside the block above: sourceChanged locks the same non-recursive mutex and
    // would deadlock.
    sourceChanged();
}

std::shared_ptr<PathSource> NWPathMonitor::source() {
    std::lock_guard lock(registryMutex());
    return sourceSlot();
}

void NWPathMonitor::sourceChanged() {
    std::vector<std::shared_ptr<NWPathMonitor>> monitors;
    {
        std::lock_guard lock(registryMutex());
        auto& list = runningMonitors();
        std::erase_if(list, [](const auto& w) { return w.expired(); });
        for (auto& w : list) {
            // Strong references are collected under the lock and used after it, so no monitor is
            // destroyed midway and report runs without the registry mutex held.
            if (auto m = w.lock()) monitors.push_back(std::move(m));
        }
    }
    for (auto& m : monitors) m->report();
}

}  // namespace platform::network
