/*
 * Connects a camera to the buffer capturer behind a published video track.
 * publishFiltredCamTrack() makes the track, starts its publish and returns the pipeline;
 * startCapture() then creates a new DepthCameraCapturer whose frame callback looks up the current
 * buffer capturer and hands it the frame. stopCapture() takes that camera out again, so a later
 * start builds another one. The accessors, the main-queue work and the frame callback share the
 * fields through mutex_: pointers are copied out under it, and the camera and buffer capturer are
 * called after it is released.
 */
#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"

#include <exception>

#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Types/Errors.h"
#include "Pelorix/Types/Options/BufferCaptureOptions.h"
#include "platform/dispatch/DispatchQueue.h"

namespace olvex::callmodule {

using platform::avfoundation::AVCaptureDevicePosition;
using platform::avfoundation::AVCaptureSessionPreset;
using platform::promises::Promise;

namespace {
// The pointer must not be null, as rethrowing a null exception_ptr is undefined; the callers here
// check it or get it from a failed promise.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

CustomFilterCapturer::CustomFilterCapturer(std::shared_ptr<pelorix::sdk::BufferCapturer> capturer)
    : capturer_(std::move(capturer)) {}

CustomFilterCapturer::~CustomFilterCapturer() {
  if (!frameReader_) return;
  // Cleared before the stop because stop() merely queues the session's halt, and frames may still
  // arrive until that has run.
  frameReader_->setDidCapture({});
  frameReader_->stop();
}

AVCaptureDevicePosition CustomFilterCapturer::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
void CustomFilterCapturer::setPosition(AVCaptureDevicePosition position) {
  std::lock_guard lock(mutex_);
  position_ = position;
}
AVCaptureSessionPreset CustomFilterCapturer::cameraResolution() const {
  std::lock_guard lock(mutex_);
  return cameraResolution_;
}
void CustomFilterCapturer::setCameraResolution(AVCaptureSessionPreset preset) {
  std::lock_guard lock(mutex_);
  cameraResolution_ = std::move(preset);
}
std::shared_ptr<DepthCameraCapturer> CustomFilterCapturer::frameReader() const {
  std::lock_guard lock(mutex_);
  return frameReader_;
}
std::shared_ptr<pelorix::sdk::BufferCapturer> CustomFilterCapturer::capturer() const {
  std::lock_guard lock(mutex_);
  return capturer_;
}
// A running camera picks the new capturer up with its next frame, since the frame callback asks
// capturer() each time. The new one is not started here; startCapture() does that.
void CustomFilterCapturer::setCapturer(std::shared_ptr<pelorix::sdk::BufferCapturer> capturer) {
  std::lock_guard lock(mutex_);
  capturer_ = std::move(capturer);
}
std::shared_ptr<pelorix::sdk::LocalVideoTrack> CustomFilterCapturer::track() const {
  std::lock_guard lock(mutex_);
  return track_;
}
void CustomFilterCapturer::setTrack(std::shared_ptr<pelorix::sdk::LocalVideoTrack> track) {
  std::lock_guard lock(mutex_);
  track_ = std::move(track);
}

void CustomFilterCapturer::switchCameraPosition() {
  std::shared_ptr<DepthCameraCapturer> reader;
  AVCaptureDevicePosition next;
  {
    std::lock_guard lock(mutex_);
    if (!frameReader_) return;
    reader = frameReader_;
    // The new position is kept even if the configuration below fails, so the next switch toggles
    // from it.
    position_ = position_ == AVCaptureDevicePosition::front ? AVCaptureDevicePosition::back : AVCaptureDevicePosition::front;
    next = position_;
  }
  const auto& session = reader->session();
  // AVFoundation applies the changes between begin and commit as one step. The old input and
  // outputs must go first, because configureCaptureSession() adds a new set on each call.
  session->beginConfiguration();
  const auto inputs = session->inputs();
  if (!inputs.empty()) session->removeInput(inputs.front());
  for (const auto& output : session->outputs()) session->removeOutput(output);
  const auto error = reader->configureCaptureSession(next);
  // Commit comes before the error is looked at, so a failed configuration still closes the begin
  // above.
  session->commitConfiguration();
  if (error) log("Camera switch failed: " + describe(error), pelorix::sdk::LogLevel::error);
}

Promise<bool> CustomFilterCapturer::startCapture() {
  Promise<bool> promise;
  // Holding self keeps the object alive until the block has run; it must therefore be owned by a
  // shared_ptr, or shared_from_this() throws.
  platform::dispatch::DispatchQueue::main()->async([self = shared_from_this(), promise] {
    auto buffer = self->capturer();
    if (buffer) buffer->startCapture();
    auto reader = DepthCameraCapturer::create(self->cameraResolution(), false);
    // Weak: this object holds the camera, so a strong hold here would keep both alive (and the
    // camera running) after the owner has let go without stopCapture().
    std::weak_ptr<CustomFilterCapturer> weak = self;
    // Set before start(), so the first frame already has somewhere to go.
    reader->setDidCapture([weak](const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer,
                                 platform::webrtc::RTCVideoRotation rotation) {
      auto owner = weak.lock();
      if (!owner) return;
      if (auto target = owner->capturer()) {
        target->capture(pixelBuffer, pelorix::sdk::VideoCapturer::createTimeStampNs(), rotation);
      }
    });
    if (auto error = reader->start()) {
      self->log("Camera start failed: " + describe(error), pelorix::sdk::LogLevel::error, __FILE__, "startCapture");
    }
    {
      std::lock_guard lock(self->mutex_);
      // Stored after a failed start too, so a non-null frameReader() does not prove that frames
      // arrive.
      self->frameReader_ = reader;
    }
    promise.fulfill(true);
  });
  return promise;
}

Promise<bool> CustomFilterCapturer::stopCapture() {
  Promise<bool> promise;
  platform::dispatch::DispatchQueue::main()->async([self = shared_from_this(), promise] {
    if (auto buffer = self->capturer()) buffer->stopCapture();
    std::shared_ptr<DepthCameraCapturer> reader;
    {
      std::lock_guard lock(self->mutex_);
      // The move leaves frameReader_ null, so a second stop finds no camera and just stops the
      // buffer capturer again.
      reader = std::move(self->frameReader_);
    }
    if (reader) {
      reader->stop();
      // Break the callback's hold on this object.
      reader->setDidCapture({});
    }
    // Resolves once the camera's stop is queued; the session itself may still be winding down.
    promise.fulfill(true);
  });
  return promise;
}

}  // namespace olvex::callmodule

namespace olvex::callmodule {

std::shared_ptr<CustomFilterCapturer> publishFiltredCamTrack(
    const std::shared_ptr<pelorix::sdk::LocalParticipant>& localParticipant) {
  using namespace pelorix::sdk;
  auto track = LocalVideoTrack::createBufferTrack("local-ios", Track::Source::camera,
                                                  BufferCaptureOptions(Dimensions::h1080_169, 15));
  auto buffer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
  if (!buffer || !localParticipant) return nullptr;
  // Weak, so a pending publish handler does not keep the participant alive. A participant already
  // gone counts as a leave below and is logged as info.
  std::weak_ptr<LocalParticipant> participant = localParticipant;
  localParticipant->publishVideoTrack(track).catchError(
      platform::dispatch::DispatchQueue::main(), [participant](std::exception_ptr error) {
        // A publish cut off by the room's leave is no fault of the camera's.
        auto local = participant.lock();
        const bool left = !local || local->isPublishingEnded();
        logRecord("publishing the camera track " + std::string(left ? "ended by the leave: " : "failed: ") +
                      errorDescription(error),
                  left ? LogLevel::info : LogLevel::error, __FILE__, "LocalVideoTrack", "publishFiltredCamTrack",
                  __LINE__, {});
      });
  auto pipeline = std::make_shared<CustomFilterCapturer>(buffer);
  pipeline->setTrack(track);
  return pipeline;
}

}  // namespace olvex::callmodule
