#pragma once
// Inputs, outputs and connections of a capture session, and what the outputs deliver.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureDevice.h"
#include "platform/avfoundation/AVCaptureDeviceDiscoverySession.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"

namespace platform::avfoundation {

class AVCaptureDataOutputSynchronizer;

enum class AVCaptureVideoOrientation : int { portrait = 1, portraitUpsideDown = 2, landscapeRight = 3, landscapeLeft = 4 };

// The link between the session's input and one output for one media type. Any thread.
class AVCaptureConnection {
 public:
  explicit AVCaptureConnection(std::string mediaType) : mediaType_(std::move(mediaType)) {}
  const std::string& mediaType() const { return mediaType_; }
  bool isVideoOrientationSupported() const { return true; }
  AVCaptureVideoOrientation videoOrientation() const { return orientation_.load(); }
  void setVideoOrientation(AVCaptureVideoOrientation orientation) { orientation_.store(orientation); }
  bool isEnabled() const { return enabled_.load(); }
  void setEnabled(bool enabled) { enabled_.store(enabled); }

 private:
  std::string mediaType_;
  std::atomic<AVCaptureVideoOrientation> orientation_{AVCaptureVideoOrientation::landscapeRight};
  std::atomic<bool> enabled_{true};
};

// A camera as a session input. Made only for a camera of the catalogue whose start does not fail.
class AVCaptureDeviceInput {
 public:
  // Null and `error` set (AVError deviceNotAvailable, or the catalogue's injected start error) when
  // the device is null, not in the catalogue or fails to start.
  static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(const std::shared_ptr<AVCaptureDevice>& device,
                                                                     std::exception_ptr* error);
  const std::shared_ptr<AVCaptureDevice>& device() const { return device_; }

 private:
  explicit AVCaptureDeviceInput(std::shared_ptr<AVCaptureDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<AVCaptureDevice> device_;
};

// Base of the outputs. Its connection exists while the output is in a session; the session sets it.
class AVCaptureOutput {
 public:
  virtual ~AVCaptureOutput() = default;
  // The output's media type: video, depth data or metadata.
  virtual const std::string& mediaType() const = 0;
  // The connection for that media type while the output is in a session; null otherwise.
  std::shared_ptr<AVCaptureConnection> connectionWithMediaType(const std::string& mediaType) const;

  // For the session and the synchroniser.
  void attach(bool attached);
  void setSynchronizer(std::weak_ptr<AVCaptureDataOutputSynchronizer> synchronizer);
  std::shared_ptr<AVCaptureDataOutputSynchronizer> synchronizer() const;

 protected:
  mutable platform::Mutex mutex_;  // guards the fields of the output and of its subclasses

 private:
  std::shared_ptr<AVCaptureConnection> connection_ GUARDED_BY(mutex_);
  std::weak_ptr<AVCaptureDataOutputSynchronizer> synchronizer_ GUARDED_BY(mutex_);
};

class AVCaptureVideoDataOutput;

// Receives the video frames of a video data output that no synchroniser takes, on the queue given
// with it.
class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
  virtual void captureOutput(const std::shared_ptr<AVCaptureOutput>& output,
                             const std::shared_ptr<media::CMSampleBuffer>& sampleBuffer,
                             const std::shared_ptr<AVCaptureConnection>& connection) = 0;
};

// Video frames, as 32-bit BGRA image buffers (the only pixel format of its settings here).
class AVCaptureVideoDataOutput : public AVCaptureOutput {
 public:
  const std::string& mediaType() const override { return AVMediaTypeVideo; }
  media::OSType pixelFormat() const;
  void setPixelFormat(media::OSType format);
  // The delegate is held weakly; a null delegate stops the plain delivery.
  void setSampleBufferDelegate(std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate,
                               std::shared_ptr<dispatch::DispatchQueue> queue);
  std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> sampleBufferDelegate() const;
  std::shared_ptr<dispatch::DispatchQueue> sampleBufferCallbackQueue() const;

 private:
  media::OSType format_ GUARDED_BY(mutex_) = media::kCVPixelFormatType_32BGRA;
  std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::DispatchQueue> queue_ GUARDED_BY(mutex_);
};

// One depth map, as the depth output delivers it: disparity (1 / metres) in 32-bit floats.
class AVDepthData {
 public:
  explicit AVDepthData(std::shared_ptr<media::CVPixelBuffer> map) : map_(std::move(map)) {}
  const std::shared_ptr<media::CVPixelBuffer>& depthDataMap() const { return map_; }
  media::OSType depthDataType() const { return map_ ? map_->pixelFormatType() : 0; }
  // Disparity from a DepthFloat32 map in metres (a non-positive depth gives 0); other maps unchanged.
  static std::shared_ptr<AVDepthData> fromMap(const std::shared_ptr<media::CVPixelBuffer>& map);

 private:
  std::shared_ptr<media::CVPixelBuffer> map_;
};

class AVCaptureDepthDataOutput : public AVCaptureOutput {
 public:
  const std::string& mediaType() const override { return AVMediaTypeDepthData; }
  bool isFilteringEnabled() const { return filtering_.load(); }
  void setFilteringEnabled(bool enabled) { filtering_.store(enabled); }

 private:
  std::atomic<bool> filtering_{false};
};

inline const std::string AVMetadataObjectTypeFace = "face";

// Metadata objects (faces). The face type is available while the output is in a session.
class AVCaptureMetadataOutput : public AVCaptureOutput {
 public:
  const std::string& mediaType() const override { return AVMediaTypeMetadata; }
  std::vector<std::string> availableMetadataObjectTypes() const;
  std::vector<std::string> metadataObjectTypes() const;
  void setMetadataObjectTypes(std::vector<std::string> types);

 private:
  std::vector<std::string> types_ GUARDED_BY(mutex_);
};

}  // namespace platform::avfoundation
