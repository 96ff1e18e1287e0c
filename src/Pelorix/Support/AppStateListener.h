#pragma once

#include "Pelorix/Protocols/AppStateDelegate.h"
#include "Pelorix/Support/MulticastDelegate.h"

namespace pelorix::sdk {

// Turns the application's background, foreground and terminate notifications into AppStateDelegate
// events for every room of the process. One instance, made on first use and never destroyed.
class AppStateListener final : public MulticastDelegate<AppStateDelegate> {
public:
    static AppStateListener& shared();

private:
    AppStateListener();
};

}  // namespace pelorix::sdk
