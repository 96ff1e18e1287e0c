#pragma once
// Small helpers of the host SDK.

#include <functional>

namespace olvex::core {

class Utils {
public:
    // Runs the closure on the main thread: at once when called there, else queued on the main queue.
    static void executeOnMain(std::function<void()> block);
};

}  // namespace olvex::core
