#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/FilterType.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/SegmentationFilter.h"
#include "platform/avfoundation/AVCaptureDataOutputSynchronizer.h"
#include "platform/avfoundation/AVCaptureSession.h"
#include "platform/coreimage/CIImage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/uikit/NotificationCenter.h"
#include "platform/webrtc/RTCTypes.h"

namespace olvex::callmodule {

// Runs the camera through its own capture session and hands every frame, as captured or with a
// blurred background, to `didCapture` as a new 32-bit BGRA pixel buffer with rotation 0.
//
// Routes, fixed by each configuration:
// - depth: a front TrueDepth camera; video, depth and face metadata arrive together through a
//   synchroniser. With the filter on blur, the background is blurred through a mask from the depth
//   map, and a set without depth gives no frame; with the filter on none, frames pass as captured.
// - segmentation: a front camera without TrueDepth; with the filter on blur, the background is
//   blurred through a person mask (delivered from the main queue). A frame that cannot be blurred
//   (segmentation unavailable or failed, no mask, the blend failed) is dropped, with one warning for
//   the capturer's life; with the filter on none, frames pass as captured.
// - plain: the back camera (or the front TrueDepth camera taken for a missing back camera).
//
// Threads: frame callbacks run on the serial `dataOutputQueue()` ("video data queue"); segmentation
// frames are delivered from the main queue. start(), stop(), configureCaptureSession() and the
// accessors may be called from any thread; a configuration replaces the route fields under a lock,
// so a frame in flight sees either the old or the new route. The filter is atomic: a change takes
// effect from the next frame. Make it with create().
class DepthCameraCapturer : public std::enable_shared_from_this<DepthCameraCapturer>,
                            public platform::avfoundation::AVCaptureVideoDataOutputSampleBufferDelegate,
                            public platform::avfoundation::AVCaptureDataOutputSynchronizerDelegate {
 public:
  using DidCapture = std::function<void(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer,
                                        platform::webrtc::RTCVideoRotation rotation)>;

  // `segmentation`: use person segmentation from the start (the pipeline passes false).
  static std::shared_ptr<DepthCameraCapturer> create(platform::avfoundation::AVCaptureSessionPreset resolution,
                                                     bool segmentation);
  ~DepthCameraCapturer() override;

  const std::shared_ptr<platform::avfoundation::AVCaptureSession>& session() const { return session_; }
  const std::shared_ptr<platform::dispatch::DispatchQueue>& dataOutputQueue() const { return dataOutputQueue_; }
  FilterType filter() const { return filter_.load(); }
  void setFilter(FilterType filter) { filter_.store(filter); }
  const platform::avfoundation::AVCaptureSessionPreset& cameraResolution() const { return cameraResolution_; }
  void setDidCapture(DidCapture didCapture);

  // The configuration's fields (snapshots).
  std::shared_ptr<SegmentationFilter> segmenationFilter() const;
  // The position last asked of configureCaptureSession(), not that of the camera found.
  std::optional<platform::avfoundation::AVCaptureDevicePosition> cameraPosition() const;
  std::shared_ptr<platform::avfoundation::AVCaptureDevice> camera() const;
  std::shared_ptr<platform::avfoundation::AVCaptureDataOutputSynchronizer> dataOutputSynchronizer() const;
  std::shared_ptr<platform::avfoundation::AVCaptureVideoDataOutput> videoOutput() const;
  std::shared_ptr<platform::avfoundation::AVCaptureDepthDataOutput> depthOutput() const;
  std::shared_ptr<platform::avfoundation::AVCaptureMetadataOutput> metadataOutput() const;
  std::shared_ptr<platform::avfoundation::AVCaptureConnection> videoConnection() const;

  // The video connection's orientation follows the device's (landscape sides swapped).
  virtual void deviceRotated();
  // Configures the front camera on the caller's thread and, when that succeeds, starts the session
  // asynchronously on the background queue. Gives the configuration's failure (the session is then
  // not started), null otherwise.
  virtual std::exception_ptr start();
  // Stops the session asynchronously on the background queue.
  virtual void stop();
  // Picks the camera for `position` with its fall-backs and sets up input, outputs and route. Gives
  // a std::runtime_error "Camera not found", or the platform's error when the input cannot be made
  // or the camera cannot be locked on the depth route; null on success (also when the plain route's
  // lock fails: no frames then). Call between the session's begin/commit when it runs.
  virtual std::exception_ptr configureCaptureSession(platform::avfoundation::AVCaptureDevicePosition position);
  // Front: the first camera of `deviceType` at the front; any other position: the back wide-angle camera.
  static std::shared_ptr<platform::avfoundation::AVCaptureDevice> cameraWithPosition(
      platform::avfoundation::AVCaptureDevicePosition position,
      const platform::avfoundation::AVCaptureDeviceType& deviceType);

  // Platform callbacks, on the data output queue.
  void captureOutput(const std::shared_ptr<platform::avfoundation::AVCaptureOutput>& output,
                     const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer,
                     const std::shared_ptr<platform::avfoundation::AVCaptureConnection>& connection) override;
  void dataOutputSynchronizer(const std::shared_ptr<platform::avfoundation::AVCaptureDataOutputSynchronizer>& synchronizer,
                              const platform::avfoundation::AVCaptureSynchronizedDataCollection& collection) override;

  // One synchronised set: the video image and its depth data (null when the set had none). Delivers
  // at most one frame, on the calling thread.
  void syncedDataBufferHandler(const platform::coreimage::CIImage& image,
                               const std::shared_ptr<platform::avfoundation::AVDepthData>& depthData,
                               bool face);
  // The blur mask from a depth map: blurred, gamma-adjusted, scaled by video width / depth width on
  // both axes and thresholded at 0.9 (white: near, stays sharp). Nothing when a step fails.
  std::optional<platform::coreimage::CIImage> processBuffer(
      const platform::media::CVPixelBuffer& videoPixelBuffer,
      const std::shared_ptr<platform::media::CVPixelBuffer>& depthPixelBuffer, bool face) const;

 protected:
  DepthCameraCapturer(platform::avfoundation::AVCaptureSessionPreset resolution, bool segmentation);

 private:
  // The segmentation route of one camera image.
  void applySegmentationBlur(const platform::coreimage::CIImage& image);
  void deliver(const platform::coreimage::CIImage& image) const;
  void deliver(const std::shared_ptr<platform::media::CVPixelBuffer>& buffer) const;

  const std::shared_ptr<platform::avfoundation::AVCaptureSession> session_;
  const std::shared_ptr<platform::dispatch::DispatchQueue> dataOutputQueue_;
  std::atomic<FilterType> filter_{FilterType::none};
  const platform::avfoundation::AVCaptureSessionPreset cameraResolution_;
  platform::uikit::NotificationCenter::Token rotationToken_ = 0;
  std::atomic<bool> segmentationFailureWarned_{false};
  DepthBlurRenderer depthBlur_;  // the depth route's blur, its buffers kept from frame to frame

  mutable platform::Mutex mutex_;
  std::shared_ptr<SegmentationFilter> segmenationFilter_ GUARDED_BY(mutex_);
  std::optional<platform::avfoundation::AVCaptureDevicePosition> cameraPosition_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::avfoundation::AVCaptureDataOutputSynchronizer> dataOutputSynchronizer_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::avfoundation::AVCaptureVideoDataOutput> videoOutput_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::avfoundation::AVCaptureDepthDataOutput> depthOutput_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::avfoundation::AVCaptureMetadataOutput> metadataOutput_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::avfoundation::AVCaptureConnection> videoConnection_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::avfoundation::AVCaptureDevice> camera_ GUARDED_BY(mutex_);
  DidCapture didCapture_ GUARDED_BY(mutex_);
};

}  // namespace olvex::callmodule
