/*
 * Hands collections of synchronized capture data to a delegate on the queue set along with it.
 * Creation links each non-null output to the new synchronizer; delivery then queues one callback
 * per collection. A mutex guards the delegate and queue, so a delivery sees a matching pair.
 */
#include "platform/avfoundation/AVCaptureDataOutputSynchronizer.h"

namespace platform::avfoundation {

const AVCaptureSynchronizedData* AVCaptureSynchronizedDataCollection::synchronizedDataForCaptureOutput(
    const std::shared_ptr<AVCaptureOutput>& output) const {
  for (const auto& data : data_) {
    // A null output matches nothing, not even an entry whose own output is null.
    if (output && data.output == output) return &data;
  }
  return nullptr;
}

std::shared_ptr<AVCaptureDataOutputSynchronizer> AVCaptureDataOutputSynchronizer::create(
    std::vector<std::shared_ptr<AVCaptureOutput>> outputs) {
  auto synchronizer =
      std::shared_ptr<AVCaptureDataOutputSynchronizer>(new AVCaptureDataOutputSynchronizer(std::move(outputs)));
  for (const auto& output : synchronizer->outputs_) {
    if (output) output->setSynchronizer(synchronizer);
  }
  return synchronizer;
}

void AVCaptureDataOutputSynchronizer::setDelegate(std::weak_ptr<AVCaptureDataOutputSynchronizerDelegate> delegate,
                                                  std::shared_ptr<dispatch::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void AVCaptureDataOutputSynchronizer::deliver(AVCaptureSynchronizedDataCollection collection) {
  std::weak_ptr<AVCaptureDataOutputSynchronizerDelegate> delegate;
  std::shared_ptr<dispatch::DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!queue || delegate.expired()) return;
  // The delegate is locked again here, as it may be gone by the time the block runs; self keeps
  // the synchronizer alive until then.
  queue->async([delegate, self = shared_from_this(), collection = std::move(collection)] {
    if (auto target = delegate.lock()) target->dataOutputSynchronizer(self, collection);
  });
}

}  // namespace platform::avfoundation
