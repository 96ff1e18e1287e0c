/*
 * Runs work on the main thread, dropping an empty closure up front since calling one would throw
 * std::bad_function_call.
 */
#include "platform/host/Utils.h"

#include "platform/dispatch/DispatchQueue.h"

namespace olvex::core {

void Utils::executeOnMain(std::function<void()> block) {
    if (!block) return;
    if (platform::dispatch::DispatchQueue::isMainThread()) {
        block();
        return;
    }
    platform::dispatch::DispatchQueue::main()->async(std::move(block));
}

}  // namespace olvex::core
