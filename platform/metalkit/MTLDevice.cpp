/*
 * Answers a request for a GPU with an empty shared_ptr.
 */
#include "platform/metalkit/MTLDevice.h"

namespace platform::metalkit {

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() { return nullptr; }

}  // namespace platform::metalkit
