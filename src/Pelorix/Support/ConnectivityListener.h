#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Protocols/ConnectivityListenerDelegate.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/network/NWPathMonitor.h"

namespace pelorix::sdk {

// Watches the network path and tells its observers whether the path is usable and when the device
// switched networks or addresses: a satisfied path whose first interface or IPv4 address changed, or
// a satisfied path that was lost and came back within `switchInterval` (3 s).
//
// All fields change on `queue` only. The process uses one instance (`shared()`); tests make their own.
class ConnectivityListener final : public MulticastDelegate<ConnectivityListenerDelegate>,
                                   public std::enable_shared_from_this<ConnectivityListener> {
public:
    static ConnectivityListener& shared();
    // A listener of its own; `observer`, when given, is registered before the first path arrives.
    static std::shared_ptr<ConnectivityListener> make(std::shared_ptr<ConnectivityListenerDelegate> observer = nullptr);

    // The type of the first available interface that the monitor's current path uses.
    std::optional<platform::network::InterfaceType> activeInterfaceType() const;

    // Read on `queue`.
    std::optional<bool> hasConnectivity() const;
    std::optional<std::string> ipv4() const;
    const std::shared_ptr<platform::dispatch::DispatchQueue>& queue() const { return queue_; }

    // Takes a path reported by the monitor; runs on `queue`.
    void set(const platform::network::NWPath& path);

private:
    ConnectivityListener();
    void start();

    std::optional<bool> hasConnectivity_;
    std::optional<std::string> ipv4_;
    std::optional<platform::network::NWPath> path_;
    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    std::shared_ptr<platform::network::NWPathMonitor> monitor_;
    bool isPossiblySwitchingNetwork_ = false;
    std::shared_ptr<platform::dispatch::DispatchWorkItem> switchNetworkTimer_;
    const double switchInterval_ = 3.0;
};

}  // namespace pelorix::sdk
