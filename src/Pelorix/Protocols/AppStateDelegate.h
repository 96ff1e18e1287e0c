#pragma once

namespace pelorix::sdk {

// Application life-cycle events, raised by AppStateListener on its notification queue.
class AppStateDelegate {
public:
    virtual ~AppStateDelegate() = default;
    virtual void appDidEnterBackground() = 0;
    virtual void appWillEnterForeground() = 0;
    virtual void appWillTerminate() = 0;
};

}  // namespace pelorix::sdk
