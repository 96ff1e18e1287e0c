/*
 * Watches the network path and tells observers when connectivity comes or goes and when the device
 * has moved to another network. The path monitor delivers updates on queue_, where set() compares
 * each with the path before it; hasConnectivity() and ipv4() read the results by a synchronous hop
 * to that queue. A loss starts a timer, and connectivity that returns before it fires is reported
 * as a switch.
 */
#include "Pelorix/Support/ConnectivityListener.h"

#include <sys/socket.h>

#include "platform/dispatch/QueueCheck.h"

namespace pelorix::sdk {

using platform::network::NWPath;

namespace {

std::optional<std::string> firstIPv4(const NWPath& path) {
    // Only the first listed interface counts; an IPv4 address on a later one is not looked at.
    if (path.availableInterfaces.empty()) return std::nullopt;
    return path.availableInterfaces.front().address(AF_INET);
}

}  // namespace

ConnectivityListener& ConnectivityListener::shared() {
    static auto* listener = new std::shared_ptr<ConnectivityListener>(make());
    return **listener;
}

std::shared_ptr<ConnectivityListener> ConnectivityListener::make(std::shared_ptr<ConnectivityListenerDelegate> observer) {
    auto listener = std::shared_ptr<ConnectivityListener>(new ConnectivityListener());
    // Added before start(), so the observer is in place for the first path update. start() is a
    // separate step because shared_from_this() needs an owning shared_ptr.
    if (observer) listener->add(observer);
    listener->start();
    return listener;
}

ConnectivityListener::ConnectivityListener()
    : MulticastDelegate<ConnectivityListenerDelegate>("pelorix.multicast"),
      queue_(platform::dispatch::DispatchQueue::serial("PelorixSDK.connectivityListener")),
      monitor_(platform::network::NWPathMonitor::make()) {}

void ConnectivityListener::start() {
    auto initial = monitor_->currentPath();
    log("initial path: " + initial.description() +
            ", has: " + (initial.status == NWPath::Status::satisfied ? "true" : "false"),
        LogLevel::debug, __FILE__, "init()");
    // The listener owns the monitor, so a strong pointer in the monitor's handler would keep both
    // alive for good.
    std::weak_ptr<ConnectivityListener> weak = shared_from_this();
    monitor_->setPathUpdateHandler([weak](const NWPath& path) {
        if (auto self = weak.lock()) self->set(path);
    });
    monitor_->start(queue_);
}

std::optional<platform::network::InterfaceType> ConnectivityListener::activeInterfaceType() const {
    auto path = monitor_->currentPath();
    for (const auto& i : path.availableInterfaces) {
        if (path.usesInterfaceType(i.type)) return i.type;
    }
    return std::nullopt;
}

std::optional<bool> ConnectivityListener::hasConnectivity() const {
    // Must not be called on queue_ itself, where a synchronous hop would deadlock. The result is
    // empty until the first path update.
    return queue_->sync([&] { return hasConnectivity_; });
}

std::optional<std::string> ConnectivityListener::ipv4() const {
    return queue_->sync([&] { return ipv4_; });
}

void ConnectivityListener::set(const NWPath& path) {
    PELORIX_DCHECK_ON_QUEUE(queue_);
    std::string interfaces;
    for (const auto& i : path.availableInterfaces) {
        interfaces += (interfaces.empty() ? "" : ", ") + platform::network::interfaceTypeName(i.type) + "-" +
                      std::to_string(i.index);
    }
    std::string gateways;
    for (const auto& g : path.gateways) gateways += (gateways.empty() ? "" : ", ") + g;
    log("status: " + platform::network::statusName(path.status) + ", interfaces: [" + interfaces +
            "], gateways: [" + gateways + "], activeIp: " + firstIPv4(path).value_or(""),
        LogLevel::debug, __FILE__, "set(path:notify:)");

    if (path_ && *path_ == path) return;

    const auto oldPath = path_;
    // Saved before the overwrite below, since the last branch compares the old address with the
    // new one.
    const auto oldIPv4 = ipv4_;
    path_ = path;
    ipv4_ = firstIPv4(path);

    const bool satisfied = path.status == NWPath::Status::satisfied;
    // The flag is empty before the first update, so the first path is reported whether it is
    // satisfied or not.
    if (!hasConnectivity_ || *hasConnectivity_ != satisfied) {
        hasConnectivity_ = satisfied;
        auto self = shared_from_this();
        notify([self, satisfied](ConnectivityListenerDelegate& d) { d.connectivityListener(*self, satisfied); });
    }
    if (!oldPath) return;

    const bool wasSatisfied = oldPath->status == NWPath::Status::satisfied;
    auto reportSwitch = [&](const char* kind) {
        log(std::string("didSwitch type: ") + kind, LogLevel::debug, __FILE__, "set(path:notify:)");
        auto self = shared_from_this();
        notify([self, path](ConnectivityListenerDelegate& d) { d.connectivityListenerDidSwitch(*self, path); });
    };

    if (wasSatisfied && !satisfied) {
        log("starting satisfied monitor timer", LogLevel::debug, __FILE__, "set(path:notify:)");
        isPossiblySwitchingNetwork_ = true;
        if (switchNetworkTimer_) switchNetworkTimer_->cancel();
        std::weak_ptr<ConnectivityListener> weak = shared_from_this();
        // Runs on queue_ like set(), so the flag and the timer need no lock. Once it has fired,
        // returning connectivity is reported only as such and not as a switch.
        switchNetworkTimer_ = std::make_shared<platform::dispatch::DispatchWorkItem>([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->log("satisfied monitor timer invalidated", LogLevel::debug, __FILE__, "set(path:notify:)");
            self->isPossiblySwitchingNetwork_ = false;
            self->switchNetworkTimer_.reset();
        });
        queue_->asyncAfter(switchInterval_, switchNetworkTimer_);
    } else if (!wasSatisfied && satisfied && isPossiblySwitchingNetwork_) {
        if (switchNetworkTimer_) switchNetworkTimer_->cancel();
        switchNetworkTimer_.reset();
        isPossiblySwitchingNetwork_ = false;
        reportSwitch("quick on & off");
    } else if (wasSatisfied && satisfied) {
        std::optional<platform::network::NWInterface> oldFirst, newFirst;
        if (!oldPath->availableInterfaces.empty()) oldFirst = oldPath->availableInterfaces.front();
        if (!path.availableInterfaces.empty()) newFirst = path.availableInterfaces.front();
        if (oldFirst != newFirst || oldIPv4 != ipv4_) reportSwitch("network or ip change");
    }
}

}  // namespace pelorix::sdk
