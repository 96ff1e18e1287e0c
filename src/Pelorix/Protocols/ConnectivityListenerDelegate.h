#pragma once

#include "platform/network/NWPathMonitor.h"

namespace pelorix::sdk {

class ConnectivityListener;

// Network path events, raised by ConnectivityListener on its notification queue.
class ConnectivityListenerDelegate {
public:
    virtual ~ConnectivityListenerDelegate() = default;
    virtual void connectivityListener(ConnectivityListener& listener, bool hasConnectivity) = 0;
    // The device switched networks or addresses, or the network went and came back quickly.
    virtual void connectivityListenerDidSwitch(ConnectivityListener& listener, const platform::network::NWPath& path) = 0;
};

}  // namespace pelorix::sdk
