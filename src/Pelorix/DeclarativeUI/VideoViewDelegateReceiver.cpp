/*
 * The queued block owns copies of the binding and the flag, so it may run after the receiver is
 * gone.
 */
#include "Pelorix/DeclarativeUI/VideoViewDelegateReceiver.h"

#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

void VideoViewDelegateReceiver::videoViewDidUpdateIsRendering(VideoView&, bool isRendering) {
    platform::dispatch::DispatchQueue::main()->async([binding = isRendering_, isRendering] { binding.set(isRendering); });
}

}  // namespace pelorix::sdk
