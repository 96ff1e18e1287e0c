/*
 * Runs a capture session and delivers its frames as pixel buffers, with the background blurred
 * when the filter asks for it. configureCaptureSession() picks one of two routes: the front camera
 * without a segmentation filter sends video, depth and face metadata together through a
 * synchronizer, and the other cases send plain sample buffers to captureOutput(). Both routes end
 * in deliver(), which calls the callback given to setDidCapture(). Frames are handled on the
 * serial dataOutputQueue_, while setup runs on the caller's thread, so the fields they share are
 * read under mutex_. On either blur path, a frame that cannot be blurred is dropped instead of
 * being sent sharp.
 */
#include "OlvexPelorixCallModule/internal/provider/capturer/DepthCameraCapturer.h"

#include <stdexcept>

#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"
#include "Pelorix/Support/Loggable.h"
#include "platform/avfoundation/AVCaptureDeviceDiscoverySession.h"
#include "platform/avfoundation/AVError.h"
#include "platform/coreimage/CIContext.h"
#include "platform/coreimage/CIFilter.h"
#include "platform/dispatch/QueueCheck.h"
#include "platform/uikit/UIDevice.h"

namespace olvex::callmodule {

using namespace platform::avfoundation;
using platform::coreimage::applyingFilter;
using platform::coreimage::CIImage;
using platform::dispatch::DispatchQueue;
using platform::media::CVPixelBuffer;

namespace {
// The mask keeps what lies nearer than about 1.2 m (disparity above 0.9 after the gamma of 0.5).
constexpr double kDepthMaskThreshold = 0.9;
}  // namespace

// The observer is added after construction because a weak pointer to the object exists only once a
// shared_ptr owns it. The closure holds it weakly, so the registration does not keep the capturer
// alive; the destructor removes it by its token.
std::shared_ptr<DepthCameraCapturer> DepthCameraCapturer::create(AVCaptureSessionPreset resolution, bool segmentation) {
  auto capturer = std::shared_ptr<DepthCameraCapturer>(new DepthCameraCapturer(std::move(resolution), segmentation));
  std::weak_ptr<DepthCameraCapturer> weak = capturer;
  capturer->rotationToken_ = platform::uikit::NotificationCenter::defaultCenter().addObserver(
      platform::uikit::UIDeviceOrientationDidChangeNotification, nullptr, [weak](const std::string&) {
        if (auto self = weak.lock()) self->deviceRotated();
      });
  return capturer;
}

DepthCameraCapturer::DepthCameraCapturer(AVCaptureSessionPreset resolution, bool segmentation)
    : session_(AVCaptureSession::create()),
      dataOutputQueue_(DispatchQueue::serial("video data queue")),
      cameraResolution_(std::move(resolution)) {
  // With a filter present from the start, the front camera takes the plain route and no depth
  // output is set up.
  if (segmentation) segmenationFilter_ = std::make_shared<SegmentationFilter>();
}

DepthCameraCapturer::~DepthCameraCapturer() {
  platform::uikit::NotificationCenter::defaultCenter().removeObserver(rotationToken_);
}

// May be called while frames flow. deliver() copies the callback under the same lock, so a frame
// already past that copy still reaches the old callback.
void DepthCameraCapturer::setDidCapture(DidCapture didCapture) {
  std::lock_guard lock(mutex_);
  didCapture_ = std::move(didCapture);
}

std::shared_ptr<SegmentationFilter> DepthCameraCapturer::segmenationFilter() const {
  std::lock_guard lock(mutex_);
  return segmenationFilter_;
}
std::optional<AVCaptureDevicePosition> DepthCameraCapturer::cameraPosition() const {
  std::lock_guard lock(mutex_);
  return cameraPosition_;
}
std::shared_ptr<AVCaptureDevice> DepthCameraCapturer::camera() const {
  std::lock_guard lock(mutex_);
  return camera_;
}
std::shared_ptr<AVCaptureDataOutputSynchronizer> DepthCameraCapturer::dataOutputSynchronizer() const {
  std::lock_guard lock(mutex_);
  return dataOutputSynchronizer_;
}
std::shared_ptr<AVCaptureVideoDataOutput> DepthCameraCapturer::videoOutput() const {
  std::lock_guard lock(mutex_);
  return videoOutput_;
}
std::shared_ptr<AVCaptureDepthDataOutput> DepthCameraCapturer::depthOutput() const {
  std::lock_guard lock(mutex_);
  return depthOutput_;
}
std::shared_ptr<AVCaptureMetadataOutput> DepthCameraCapturer::metadataOutput() const {
  std::lock_guard lock(mutex_);
  return metadataOutput_;
}
std::shared_ptr<AVCaptureConnection> DepthCameraCapturer::videoConnection() const {
  std::lock_guard lock(mutex_);
  return videoConnection_;
}

// The two landscape cases are crossed on purpose: UIKit and AVFoundation name them from opposite
// sides, so a device in landscapeLeft needs video in landscapeRight. Portrait, upside down, face
// up, face down and unknown all give portrait, so laying a device flat turns landscape video back
// to portrait.
void DepthCameraCapturer::deviceRotated() {
  auto connection = videoConnection();
  if (!connection || !connection->isVideoOrientationSupported()) return;
  using platform::uikit::UIDeviceOrientation;
  switch (platform::uikit::UIDevice::current().orientation()) {
    case UIDeviceOrientation::landscapeLeft: connection->setVideoOrientation(AVCaptureVideoOrientation::landscapeRight); break;
    case UIDeviceOrientation::landscapeRight: connection->setVideoOrientation(AVCaptureVideoOrientation::landscapeLeft); break;
    default: connection->setVideoOrientation(AVCaptureVideoOrientation::portrait); break;
  }
}

// Configures on the caller's thread and begins with the front camera. startRunning() blocks until
// the session is up, so it goes to a global queue; a null result means the start was queued, not
// that frames are flowing.
std::exception_ptr DepthCameraCapturer::start() {
  if (auto error = configureCaptureSession(AVCaptureDevicePosition::front)) return error;
  DispatchQueue::global()->async([session = session_] { session->startRunning(); });
  return nullptr;
}

void DepthCameraCapturer::stop() {
  // The block holds the session and not this object, so the capturer may be released right after
  // stop() and the session still gets stopped.
  DispatchQueue::global()->async([session = session_] { session->stopRunning(); });
}

std::shared_ptr<AVCaptureDevice> DepthCameraCapturer::cameraWithPosition(AVCaptureDevicePosition position,
                                                                         const AVCaptureDeviceType& deviceType) {
  // The requested type counts for the front camera alone; other positions look for the wide-angle
  // camera. Asking for a front TrueDepth camera on a device without one gives null, which
  // configureCaptureSession() answers with its fallback.
  const AVCaptureDeviceType type =
      position == AVCaptureDevicePosition::front ? deviceType : AVCaptureDeviceTypeBuiltInWideAngleCamera;
  // The search covers all positions, so the loop below has to pick the device on the wanted side.
  const auto discovery =
      AVCaptureDeviceDiscoverySession::discoverySession({type}, AVMediaTypeVideo, AVCaptureDevicePosition::unspecified);
  for (const auto& device : discovery.devices()) {
    if (device->position() == position) return device;
  }
  return nullptr;
}

// Expects a session without an earlier input or outputs; switchCameraPosition() removes them
// before calling. The mutex is held for the whole setup, so frame handlers and accessors wait and
// never see half of it; the fields are used directly here because the accessors would take the
// same mutex again. An error return does not undo the steps already taken.
std::exception_ptr DepthCameraCapturer::configureCaptureSession(AVCaptureDevicePosition position) {
  std::lock_guard lock(mutex_);
  cameraPosition_ = position;
  camera_ = cameraWithPosition(position, AVCaptureDeviceTypeBuiltInTrueDepthCamera);
  if (!camera_) {
    if (position == AVCaptureDevicePosition::back) {
      // Without a back camera, the front TrueDepth camera stands in.
      camera_ = cameraWithPosition(AVCaptureDevicePosition::front, AVCaptureDeviceTypeBuiltInTrueDepthCamera);
    } else if (position == AVCaptureDevicePosition::front) {
      camera_ = cameraWithPosition(AVCaptureDevicePosition::front, AVCaptureDeviceTypeBuiltInWideAngleCamera);
      // A front camera without depth needs person segmentation for its blur. The filter also makes
      // the depth condition below false, and it stays set, so later switches to the front take the
      // plain route as well.
      if (!segmenationFilter_) segmenationFilter_ = std::make_shared<SegmentationFilter>();
    }
    if (!camera_) return std::make_exception_ptr(std::runtime_error("Camera not found"));
  }

  if (session_->isMultitaskingCameraAccessSupported()) session_->setMultitaskingCameraAccessEnabled(true);
  session_->setSessionPreset(cameraResolution_);

  std::exception_ptr inputError;
  auto input = AVCaptureDeviceInput::deviceInputWithDevice(camera_, &inputError);
  if (!input) return inputError;
  session_->addInput(input);

  videoOutput_ = std::make_shared<AVCaptureVideoDataOutput>();
  videoOutput_->setPixelFormat(platform::media::kCVPixelFormatType_32BGRA);
  session_->addOutput(videoOutput_);
  // An output has a connection only after it was added to the session, so this cannot move above
  // addOutput().
  videoConnection_ = videoOutput_->connectionWithMediaType(AVMediaTypeVideo);
  if (videoConnection_) videoConnection_->setVideoOrientation(AVCaptureVideoOrientation::portrait);

  // Depth route: video, depth and face metadata arrive as one matched set.
  if (position == AVCaptureDevicePosition::front && !segmenationFilter_) {
    metadataOutput_ = std::make_shared<AVCaptureMetadataOutput>();
    if (session_->canAddOutput(metadataOutput_)) {
      session_->addOutput(metadataOutput_);
      // The available types depend on the session's input and are empty until the output is added.
      // Asking for a type that is not available raises an exception in AVFoundation, hence the
      // check.
      const auto available = metadataOutput_->availableMetadataObjectTypes();
      if (std::find(available.begin(), available.end(), AVMetadataObjectTypeFace) != available.end()) {
        metadataOutput_->setMetadataObjectTypes({AVMetadataObjectTypeFace});
      }
    }
    depthOutput_ = std::make_shared<AVCaptureDepthDataOutput>();
    if (session_->canAddOutput(depthOutput_)) {
      // Filtering smooths the depth map and fills its holes, which would otherwise reach the mask
      // as invalid values.
      depthOutput_->setFilteringEnabled(true);
      session_->addOutput(depthOutput_);
      if (auto depthConnection = depthOutput_->connectionWithMediaType(AVMediaTypeDepthData)) {
        depthConnection->setEnabled(true);
        depthConnection->setVideoOrientation(AVCaptureVideoOrientation::portrait);
      }
    }
    // AVFoundation demands this lock for changing the frame duration. If it fails, the outputs are
    // in place but no delegate is set, so no frames are delivered.
    std::exception_ptr lockError;
    if (!camera_->lockForConfiguration(&lockError)) return lockError;
    if (auto depthFormat = camera_->activeDepthDataFormat();
        depthFormat && !depthFormat->videoSupportedFrameRateRanges().empty()) {
      // The video rate is capped at the depth format's first range.
      camera_->setActiveVideoMinFrameDuration(depthFormat->videoSupportedFrameRateRanges().front().minFrameDuration());
    }
    camera_->unlockForConfiguration();
    // No delegate of its own: on this route the synchronizer hands out the video frames, and
    // captureOutput() is not used.
    videoOutput_->setSampleBufferDelegate({}, dataOutputQueue_);
    // Video comes first because the synchronizer treats its first output as the master that the
    // others are matched to.
    dataOutputSynchronizer_ = AVCaptureDataOutputSynchronizer::create({videoOutput_, depthOutput_, metadataOutput_});
    // The delegate is passed weakly, so the synchronizer this object holds does not hold it back.
    // It shares dataOutputQueue_ with the plain route, so frame handlers run one after another.
    dataOutputSynchronizer_->setDelegate(weak_from_this(), dataOutputQueue_);
    return nullptr;
  }

  // Plain route: a camera that cannot be locked delivers nothing.
  if (!camera_->lockForConfiguration()) return nullptr;
  videoOutput_->setSampleBufferDelegate(weak_from_this(), dataOutputQueue_);
  camera_->unlockForConfiguration();
  return nullptr;
}

// The callback is copied under the lock and called without it, so it may call back into this
// object, for example setDidCapture(). It is checked before toPixelBuffer(), so no buffer is made
// when nobody listens.
void DepthCameraCapturer::deliver(const CIImage& image) const {
  DidCapture didCapture;
  {
    std::lock_guard lock(mutex_);
    didCapture = didCapture_;
  }
  if (!didCapture) return;
  auto buffer = image.toPixelBuffer();
  if (!buffer) return;
  didCapture(buffer, platform::webrtc::RTCVideoRotation::rotation0);
}

// For a frame already in its final buffer, as depthBlur_ returns it. The receiver's hold keeps
// that buffer out of the pool until it lets go.
void DepthCameraCapturer::deliver(const std::shared_ptr<CVPixelBuffer>& buffer) const {
  DidCapture didCapture;
  {
    std::lock_guard lock(mutex_);
    didCapture = didCapture_;
  }
  if (didCapture) didCapture(buffer, platform::webrtc::RTCVideoRotation::rotation0);
}

void DepthCameraCapturer::captureOutput(const std::shared_ptr<AVCaptureOutput>& output,
                                        const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer,
                                        const std::shared_ptr<AVCaptureConnection>& connection) {
  PELORIX_DCHECK_ON_QUEUE(dataOutputQueue_);
  if (!sampleBuffer) return;
  auto image = CIImage::fromPixelBuffer(sampleBuffer->imageBuffer());
  if (!image) return;
  std::shared_ptr<SegmentationFilter> segmentation;
  bool front = false;
  {
    // Both values are read under one lock, so a camera switch in between cannot pair the old
    // position with the new filter.
    std::lock_guard lock(mutex_);
    segmentation = segmenationFilter_;
    front = cameraPosition_ == AVCaptureDevicePosition::front;
  }
  // Segmentation needs all three: front position, a filter object and blur chosen. Other frames go
  // out unchanged.
  if (front && segmentation && filter() == FilterType::blur) {
    applySegmentationBlur(*image);
    return;
  }
  deliver(*image);
}

void DepthCameraCapturer::applySegmentationBlur(const CIImage& image) {
  const platform::coreimage::CIContext context;
  auto cgImage = context.createCGImage(image, image.extent());
  auto segmentation = segmenationFilter();
  // The background is skipped when there is no CGImage to segment, which also makes blending false
  // below.
  auto background = cgImage ? blurredBackground(image) : std::nullopt;
  std::weak_ptr<DepthCameraCapturer> weak = weak_from_this();
  // The checks run left to right, so applyFilter() is reached only with a filter and a background.
  // It passes the blended image to the callback, which holds this object weakly and drops the
  // image if the capturer is gone.
  const bool blending = segmentation && background &&
                        segmentation->applyFilter(cgImage, *background, [weak](const CIImage& blended) {
                          if (auto self = weak.lock()) self->deliver(blended);
                        });
  // Blur was asked for: a frame that cannot be blurred is not sent, as it would show the background.
  // One warning says so; a line per frame would flood the log at the camera's rate.
  if (!blending && !segmentationFailureWarned_.exchange(true)) {
    // exchange(true) returns the previous value, so the first failure gets here and later ones
    // find the flag already set.
    pelorix::sdk::logFor<DepthCameraCapturer>("Person segmentation failed: frames are dropped until it works",
                                               pelorix::sdk::LogLevel::warning);
  }
}

void DepthCameraCapturer::dataOutputSynchronizer(const std::shared_ptr<AVCaptureDataOutputSynchronizer>& synchronizer,
                                                 const AVCaptureSynchronizedDataCollection& collection) {
  PELORIX_DCHECK_ON_QUEUE(dataOutputQueue_);
  std::shared_ptr<AVCaptureVideoDataOutput> video;
  std::shared_ptr<AVCaptureDepthDataOutput> depth;
  std::shared_ptr<AVCaptureMetadataOutput> metadata;
  {
    std::lock_guard lock(mutex_);
    // The synchronized route needs all of its outputs; the pointers are copied so that a
    // reconfiguration cannot release them while this frame is handled.
    if (!videoOutput_ || !depthOutput_ || !metadataOutput_ || !videoConnection_) return;
    video = videoOutput_;
    depth = depthOutput_;
    metadata = metadataOutput_;
  }
  const auto* videoData = collection.synchronizedDataForCaptureOutput(video);
  // Without a video sample there is nothing to send. Missing depth is no reason to stop here: it
  // is passed on as null, and the handler decides by the filter.
  if (!videoData || videoData->wasDropped || !videoData->sampleBuffer) return;
  auto image = CIImage::fromPixelBuffer(videoData->sampleBuffer->imageBuffer());
  if (!image) return;
  const auto* depthData = collection.synchronizedDataForCaptureOutput(depth);
  std::shared_ptr<AVDepthData> depthMap = depthData && !depthData->wasDropped ? depthData->depthData : nullptr;
  const auto* metadataData = collection.synchronizedDataForCaptureOutput(metadata);
  syncedDataBufferHandler(*image, depthMap, metadataData && !metadataData->metadataObjects.empty());
}

void DepthCameraCapturer::syncedDataBufferHandler(const CIImage& image, const std::shared_ptr<AVDepthData>& depthData,
                                                  bool face) {
  // Without blur the depth is not needed, so a frame whose depth was dropped is still sent.
  if (filter() != FilterType::blur) {
    deliver(image);
    return;
  }
  // Blur without depth has no mask, so the frame is dropped.
  if (!depthData || !depthData->depthDataMap()) return;
  // A BGRA frame with a float depth map (what the camera gives) is blurred straight into a pooled
  // buffer; anything else takes the image filters' chain, the same steps one image at a time.
  if (auto depth = CIImage::fromPixelBuffer(depthData->depthDataMap());
      depth && depth->pixels().type() == CV_32FC1 && image.pixels().type() == CV_8UC4) {
    // A null result drops the frame; the filter chain below is not tried as a second attempt.
    if (auto blurred = depthBlur_.render(image.pixels(), depth->pixels(), kDepthMaskThreshold)) deliver(blurred);
    return;
  }
  // Only the video's width is needed: the camera's own buffer serves when the image has one.
  auto videoBuffer = image.pixelBuffer() ? image.pixelBuffer() : image.toPixelBuffer();
  if (!videoBuffer) return;
  auto mask = processBuffer(*videoBuffer, depthData->depthDataMap(), face);
  if (!mask) return;
  auto background = blurredBackground(image);
  if (!background) return;
  // White in the mask takes the camera image, black takes the blurred background.
  auto result = applyingFilter(image, "CIBlendWithMask",
                               {{platform::coreimage::kCIInputMaskImageKey, *mask},
                                {platform::coreimage::kCIInputBackgroundImageKey, *background}});
  if (!result) return;
  deliver(*result);
}

std::optional<CIImage> DepthCameraCapturer::processBuffer(const CVPixelBuffer& videoPixelBuffer,
                                                          const std::shared_ptr<CVPixelBuffer>& depthPixelBuffer,
                                                          bool face) const {
  auto depthImage = CIImage::fromPixelBuffer(depthPixelBuffer);
  // The width check also guards the division below.
  if (!depthImage || depthPixelBuffer->width() < 1) return std::nullopt;
  // The scale follows the width alone: a video 720 wide over a depth map 360 wide gives 2.0,
  // applied to the height as well.
  const float scale = static_cast<float>(videoPixelBuffer.width()) / static_cast<float>(depthPixelBuffer->width());
  // Blur and gamma run at the depth map's own size, so the edges are smoothed before they are
  // enlarged.
  auto adjusted = applyBlurAndGamma(*depthImage);
  if (!adjusted) return std::nullopt;
  auto scaled = applyingFilter(*adjusted, "CIBicubicScaleTransform", {{"inputScale", double(scale)}});
  if (!scaled) return std::nullopt;
  // The gamma of 0.5 is a square root, so 0.9 here means a raw disparity of 0.9 * 0.9 = 0.81 per
  // metre, or about 1 / 0.81 = 1.23 m. A point at 1 m gives 1.0 and turns white; one at 2 m gives
  // about 0.71 and turns black.
  return applyingFilter(*scaled, "CIColorThreshold", {{"inputThreshold", kDepthMaskThreshold}});
}

}  // namespace olvex::callmodule
