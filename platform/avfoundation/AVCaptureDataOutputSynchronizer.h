#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/avfoundation/AVCaptureOutput.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::avfoundation {

// What one output contributed to a synchronised set.
struct AVCaptureSynchronizedData {
  std::shared_ptr<AVCaptureOutput> output;
  // Video: the sample; null otherwise.
  std::shared_ptr<media::CMSampleBuffer> sampleBuffer;
  // Depth: the map; null otherwise.
  std::shared_ptr<AVDepthData> depthData;
  // Metadata: the kinds of objects found (a face: "face").
  std::vector<std::string> metadataObjects;
  bool wasDropped = false;
};

// The data of one moment from the synchroniser's outputs (only those that delivered something).
class AVCaptureSynchronizedDataCollection {
 public:
  explicit AVCaptureSynchronizedDataCollection(std::vector<AVCaptureSynchronizedData> data) : data_(std::move(data)) {}
  // The data of that output, or null.
  const AVCaptureSynchronizedData* synchronizedDataForCaptureOutput(const std::shared_ptr<AVCaptureOutput>& output) const;
  size_t count() const { return data_.size(); }

 private:
  std::vector<AVCaptureSynchronizedData> data_;
};

class AVCaptureDataOutputSynchronizer;

class AVCaptureDataOutputSynchronizerDelegate {
 public:
  virtual ~AVCaptureDataOutputSynchronizerDelegate() = default;
  virtual void dataOutputSynchronizer(const std::shared_ptr<AVCaptureDataOutputSynchronizer>& synchronizer,
                                      const AVCaptureSynchronizedDataCollection& collection) = 0;
};

// Gathers the outputs' data of one moment into one collection for its delegate (held weakly, called
// on the given queue). While it lives, the video output's frames reach the system only through it.
// Make it with create(); any thread.
class AVCaptureDataOutputSynchronizer : public std::enable_shared_from_this<AVCaptureDataOutputSynchronizer> {
 public:
  static std::shared_ptr<AVCaptureDataOutputSynchronizer> create(std::vector<std::shared_ptr<AVCaptureOutput>> outputs);
  const std::vector<std::shared_ptr<AVCaptureOutput>>& dataOutputs() const { return outputs_; }
  void setDelegate(std::weak_ptr<AVCaptureDataOutputSynchronizerDelegate> delegate,
                   std::shared_ptr<dispatch::DispatchQueue> queue);
  // For the session: hands the collection to the delegate on its queue; nothing without one.
  void deliver(AVCaptureSynchronizedDataCollection collection);

 private:
  explicit AVCaptureDataOutputSynchronizer(std::vector<std::shared_ptr<AVCaptureOutput>> outputs)
      : outputs_(std::move(outputs)) {}
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs_;
  mutable platform::Mutex mutex_;
  std::weak_ptr<AVCaptureDataOutputSynchronizerDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::DispatchQueue> queue_ GUARDED_BY(mutex_);
};

}  // namespace platform::avfoundation
