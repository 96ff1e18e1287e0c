#pragma once

#include <atomic>

namespace platform::uikit {

// The application's life-cycle state. The host (or a test) drives it with the transitions below,
// which post the matching notifications on the default center, as the platform would.
class UIApplication {
public:
    enum class State { active = 0, inactive = 1, background = 2 };

    static UIApplication& shared();

    State applicationState() const { return state_.load(); }

    void willResignActive();   // active -> inactive
    void didEnterBackground(); // -> background
    void willEnterForeground();// background -> inactive
    void didBecomeActive();    // -> active
    void willTerminate();

private:
    std::atomic<State> state_{State::active};
};

}  // namespace platform::uikit
