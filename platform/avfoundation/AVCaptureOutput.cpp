/*
 * Holds the state that a capture session reads when it delivers a frame: each output's connection,
 * synchroniser, delegate and settings, guarded by the output's mutex. The session attaches an
 * output to create its connection and detaches it to clear it. The file also decides whether a
 * camera may become an input and converts depth maps to disparity.
 */
#include "platform/avfoundation/AVCaptureOutput.h"

#include "platform/avfoundation/AVCaptureDeviceCatalog.h"
#include "platform/avfoundation/AVError.h"

namespace platform::avfoundation {

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(
    const std::shared_ptr<AVCaptureDevice>& device, std::exception_ptr* error) {
  std::exception_ptr failure;
  // The catalogue is asked first, since a start error matters only for a camera that is in it.
  // Both answers are taken now; an input already made is not checked again here.
  if (!device || !AVCaptureDeviceCatalog::contains(device)) {
    failure = AVError::make(AVError::Code::deviceNotAvailable, "Cannot use " + (device ? device->localizedName() : std::string("a missing camera")));
  } else {
    failure = AVCaptureDeviceCatalog::startError(device);
  }
  // On success this stores null, which clears an older error.
  if (error) *error = failure;
  if (failure) return nullptr;
  return std::shared_ptr<AVCaptureDeviceInput>(new AVCaptureDeviceInput(device));
}

std::shared_ptr<AVCaptureConnection> AVCaptureOutput::connectionWithMediaType(const std::string& mediaType) const {
  std::lock_guard lock(mutex_);
  // An output has one connection at most, for its own media type; asking a video output for depth
  // data gives null.
  return connection_ && connection_->mediaType() == mediaType ? connection_ : nullptr;
}

void AVCaptureOutput::attach(bool attached) {
  // Each attach makes a new connection with default settings, so an orientation set before the
  // output was removed is gone when it is added again.
  auto connection = attached ? std::make_shared<AVCaptureConnection>(mediaType()) : nullptr;
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
}

void AVCaptureOutput::setSynchronizer(std::weak_ptr<AVCaptureDataOutputSynchronizer> synchronizer) {
  std::lock_guard lock(mutex_);
  synchronizer_ = std::move(synchronizer);
}

std::shared_ptr<AVCaptureDataOutputSynchronizer> AVCaptureOutput::synchronizer() const {
  std::lock_guard lock(mutex_);
  // Null once the synchroniser has been destroyed, after which the session falls back to plain
  // delivery.
  return synchronizer_.lock();
}

media::OSType AVCaptureVideoDataOutput::pixelFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void AVCaptureVideoDataOutput::setPixelFormat(media::OSType format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate, std::shared_ptr<dispatch::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  // Delegate and queue change under one lock, so no reader sees them half replaced within a single
  // locked read.
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> AVCaptureVideoDataOutput::sampleBufferDelegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<dispatch::DispatchQueue> AVCaptureVideoDataOutput::sampleBufferCallbackQueue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

std::shared_ptr<AVDepthData> AVDepthData::fromMap(const std::shared_ptr<media::CVPixelBuffer>& map) {
  // Other formats are wrapped without copying pixels. A null map gives an object whose
  // depthDataMap() is null and whose type is 0.
  if (!map || map->pixelFormatType() != media::kCVPixelFormatType_DepthFloat32) {
    return std::make_shared<AVDepthData>(map);
  }
  // The result goes into a new buffer, so the caller's depth map keeps its metres. If the buffer
  // cannot be made, the result is null.
  auto disparity = media::CVPixelBuffer::create(map->width(), map->height(), media::kCVPixelFormatType_DisparityFloat32);
  if (!disparity) return nullptr;
  media::CVPixelBufferLock in(*map, media::CVPixelBufferLockFlags::readOnly);
  media::CVPixelBufferLock out(*disparity, media::CVPixelBufferLockFlags::readWrite);
  for (int y = 0; y < map->height(); ++y) {
    // Rows are found through each buffer's own bytesPerRow(), because a row may be padded beyond
    // width times four bytes and the two paddings may differ.
    const auto* src = reinterpret_cast<const float*>(std::as_const(*map).baseAddress() + y * map->bytesPerRow());
    auto* dst = reinterpret_cast<float*>(disparity->baseAddress() + y * disparity->bytesPerRow());
    // A depth of 0.5 m gives 2.0 and 4 m gives 0.25. Zero, negative and NaN depths fail the
    // comparison and give 0, which avoids a division by zero.
    for (int x = 0; x < map->width(); ++x) dst[x] = src[x] > 0 ? 1.0f / src[x] : 0.0f;
  }
  return std::make_shared<AVDepthData>(disparity);
}

std::vector<std::string> AVCaptureMetadataOutput::availableMetadataObjectTypes() const {
  // connectionWithMediaType() takes mutex_ itself, so this method does not hold it during the
  // call.
  if (!connectionWithMediaType(AVMediaTypeMetadata)) return {};
  return {AVMetadataObjectTypeFace};
}

std::vector<std::string> AVCaptureMetadataOutput::metadataObjectTypes() const {
  std::lock_guard lock(mutex_);
  return types_;
}

void AVCaptureMetadataOutput::setMetadataObjectTypes(std::vector<std::string> types) {
  std::lock_guard lock(mutex_);
  types_ = std::move(types);
}

}  // namespace platform::avfoundation
