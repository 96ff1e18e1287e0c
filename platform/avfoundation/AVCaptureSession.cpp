/*
 * Runs a synthetic camera: a ticker on a capture thread draws a scene at the preset's size and
 * passes each frame to deliver(). That method wraps the image in a sample buffer and sends it
 * either to the video output's synchroniser, along with depth and faces, or to the video delegate
 * on its queue. The configuration is shared between callers and the capture thread under mutex_;
 * both the tick and deliver() copy what they need and release the lock before the longer work.
 */
#include "platform/avfoundation/AVCaptureSession.h"

#include <algorithm>
#include <chrono>

#include "platform/avfoundation/AVCaptureDataOutputSynchronizer.h"
#include "platform/avfoundation/SyntheticScene.h"
#include "platform/media/CaptureThread.h"

namespace platform::avfoundation {

namespace {
// A steady clock does not jump when the system time is changed, so scene time never runs
// backwards.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Gives the first output of that type in the order they were added. With two video outputs in a
// session, only the earlier one gets frames.
template <class T>
std::shared_ptr<T> firstOf(const std::vector<std::shared_ptr<AVCaptureOutput>>& outputs) {
  for (const auto& output : outputs) {
    if (auto typed = std::dynamic_pointer_cast<T>(output)) return typed;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<AVCaptureSession> AVCaptureSession::create() {
  // The session must be owned by a shared pointer, because startRunning() relies on
  // weak_from_this(); without an owner that pointer would be empty and each tick would return at
  // once.
  return std::shared_ptr<AVCaptureSession>(new AVCaptureSession());
}

AVCaptureSession::~AVCaptureSession() = default;

void AVCaptureSession::beginConfiguration() {
  std::lock_guard lock(mutex_);
  ++configuring_;
}

void AVCaptureSession::commitConfiguration() {
  std::lock_guard lock(mutex_);
  // Pairs may nest: two begins and one commit leave a depth of 1. A commit without a begin leaves
  // it at 0.
  if (configuring_ > 0) --configuring_;
}

int AVCaptureSession::configurationDepth() const {
  std::lock_guard lock(mutex_);
  return configuring_;
}

AVCaptureSessionPreset AVCaptureSession::sessionPreset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}

void AVCaptureSession::setSessionPreset(AVCaptureSessionPreset preset) {
  std::lock_guard lock(mutex_);
  preset_ = std::move(preset);
}

std::pair<int, int> AVCaptureSession::dimensionsOfPreset(const AVCaptureSessionPreset& preset) {
  if (preset == AVCaptureSessionPreset640x480) return {640, 480};
  if (preset == AVCaptureSessionPreset1920x1080) return {1920, 1080};
  // Any other preset text, known or not, ends up here.
  return {1280, 720};
}

bool AVCaptureSession::isMultitaskingCameraAccessEnabled() const {
  std::lock_guard lock(mutex_);
  return multitasking_;
}

void AVCaptureSession::setMultitaskingCameraAccessEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  multitasking_ = enabled;
}

std::vector<std::shared_ptr<AVCaptureDeviceInput>> AVCaptureSession::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<std::shared_ptr<AVCaptureOutput>> AVCaptureSession::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

void AVCaptureSession::addInput(const std::shared_ptr<AVCaptureDeviceInput>& input) {
  if (!input) return;
  std::lock_guard lock(mutex_);
  // Compares input objects, not cameras, so two inputs made for one camera are both listed. Frames
  // come from the first in the list.
  if (std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end()) inputs_.push_back(input);
}

void AVCaptureSession::removeInput(const std::shared_ptr<AVCaptureDeviceInput>& input) {
  std::lock_guard lock(mutex_);
  std::erase(inputs_, input);
}

bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  std::lock_guard lock(mutex_);
  // The answer can be out of date once the lock is released, which is why addOutput() repeats the
  // test.
  return output && std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

// The check, the list and the output's connection change in one step under the session's lock (the
// output's own lock is taken inside it), so an output added from two threads at once is listed once,
// and an add racing a remove never leaves a listed output without its connection.
void AVCaptureSession::addOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  if (!output) return;
  std::lock_guard lock(mutex_);
  // Attaching a listed output again would replace its connection and lose the orientation set on
  // it.
  if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return;
  output->attach(true);
  outputs_.push_back(output);
}

void AVCaptureSession::removeOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  std::lock_guard lock(mutex_);
  // An output that is not listed is left alone: attach(false) would clear a connection that
  // another session had given it.
  if (std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end()) return;
  std::erase(outputs_, output);
  output->attach(false);
}

void AVCaptureSession::startRunning() {
  std::lock_guard lock(mutex_);
  // A second start while running changes nothing, so scene time is not reset.
  if (thread_) return;
  thread_ = std::make_unique<media::CaptureThread>("AVCaptureSession");
  startSeconds_ = steadySeconds();
  // The ticker holds the session weakly. The session owns the thread, so a strong pointer kept
  // there would keep both alive until stopRunning().
  std::weak_ptr<AVCaptureSession> weak = weak_from_this();
  thread_->post([weak] {
    // The scene lives on the capture thread; it is remade when the preset changes.
    auto scene = std::make_shared<std::unique_ptr<SyntheticScene>>();
    // The scene sits behind a shared pointer because the lambda's captures are const and a
    // unique_ptr cannot be copied: this way the callback stays copyable and can still replace the
    // scene.
    media::CaptureThread::setTicker(1.0 / 30, [weak, scene] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<AVCaptureDevice> camera;
      std::shared_ptr<AVCaptureDepthDataOutput> depthOutput;
      std::pair<int, int> size;
      double start;
      {
        // Settings are copied under the lock and the drawing is done without it, so setters do not
        // wait for a frame to be rendered. deliver() also takes this lock, so it must be free by
        // then.
        std::lock_guard lock(self->mutex_);
        if (!self->inputs_.empty()) camera = self->inputs_.front()->device();
        depthOutput = firstOf<AVCaptureDepthDataOutput>(self->outputs_);
        size = dimensionsOfPreset(self->preset_);
        start = self->startSeconds_;
      }
      // The ticker goes on without an input, so a camera added later gives frames from the next
      // tick.
      if (!camera) return;
      if (!*scene || (*scene)->width() != size.first || (*scene)->height() != size.second) {
        *scene = std::make_unique<SyntheticScene>(size.first, size.second);
      }
      // Time counts from the latest start, so a restarted session plays the scene from 0 again.
      const double t = steadySeconds() - start;
      AVCaptureFrame frame;
      frame.video = (*scene)->pixelBuffer(t, media::kCVPixelFormatType_32BGRA);
      // Depth is drawn only when the camera provides it and some output wants it.
      if (camera->deliversDepth() && depthOutput) frame.depth = (*scene)->depthMap(t);
      self->deliver(frame);
    });
  });
}

void AVCaptureSession::stopRunning() {
  std::unique_ptr<media::CaptureThread> thread;
  {
    std::lock_guard lock(mutex_);
    // After the move isRunning() is false at once. The thread object is kept in a local, so it is
    // destroyed without mutex_ held, which a tick still under way may need.
    thread = std::move(thread_);
  }
  if (thread) thread->post([] { media::CaptureThread::clearTicker(); });
  // The thread ends with the object, after the posted stop.
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return thread_ != nullptr;
}

// Sends one frame to its receivers. A session without a video output delivers nothing, not even
// depth, because the video image leads each set.
void AVCaptureSession::deliver(const AVCaptureFrame& frame) {
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs;
  {
    std::lock_guard lock(mutex_);
    if (inputs_.empty()) return;
    // The loops and calls below work on this copy, so an output removed meanwhile may still get
    // this frame.
    outputs = outputs_;
  }
  auto videoOutput = firstOf<AVCaptureVideoDataOutput>(outputs);
  if (!videoOutput || !frame.video) return;
  std::shared_ptr<const media::CMVideoFormatDescription> description;
  std::shared_ptr<media::CMSampleBuffer> sample;
  // The sample needs the description, so the order matters; if the first call fails the second is
  // not made, and the frame is skipped.
  if (media::CMVideoFormatDescription::createForImageBuffer(frame.video, &description) != media::noErr ||
      media::CMSampleBuffer::createReadyWithImageBuffer(frame.video, description, {}, &sample) != media::noErr) {
    return;
  }
  // The synchroniser takes precedence: this branch returns at its end, so the video output's own
  // delegate gets nothing while one is alive.
  if (auto synchronizer = videoOutput->synchronizer()) {
    std::vector<AVCaptureSynchronizedData> data;
    for (const auto& output : synchronizer->dataOutputs()) {
      // Entries follow the synchroniser's order, and an output that is not in this session adds
      // none.
      if (!output || std::find(outputs.begin(), outputs.end(), output) == outputs.end()) continue;
      AVCaptureSynchronizedData entry;
      entry.output = output;
      if (output == videoOutput) {
        // A dropped image still gets an entry, with a null sample and wasDropped set, so the
        // delegate can tell a drop from no data.
        entry.sampleBuffer = frame.videoDropped ? nullptr : sample;
        entry.wasDropped = frame.videoDropped;
      } else if (std::dynamic_pointer_cast<AVCaptureDepthDataOutput>(output)) {
        // No depth means no entry at all: with video, depth and metadata outputs, a frame with an
        // image and a face but no depth gives two entries.
        if (!frame.depth) continue;
        entry.depthData = frame.depthDropped ? nullptr : AVDepthData::fromMap(frame.depth);
        entry.wasDropped = frame.depthDropped;
      } else if (std::dynamic_pointer_cast<AVCaptureMetadataOutput>(output)) {
        if (!frame.face) continue;
        entry.metadataObjects = {AVMetadataObjectTypeFace};
      } else {
        continue;
      }
      data.push_back(std::move(entry));
    }
    synchronizer->deliver(AVCaptureSynchronizedDataCollection(std::move(data)));
    return;
  }
  // The plain delegate is not told about dropped frames; they simply do not arrive.
  if (frame.videoDropped) return;
  auto delegate = videoOutput->sampleBufferDelegate();
  auto queue = videoOutput->sampleBufferCallbackQueue();
  if (!delegate || !queue) return;
  auto connection = videoOutput->connectionWithMediaType(AVMediaTypeVideo);
  // The queued task holds the delegate weakly, so one destroyed before the task runs is not
  // called. The output, sample and connection are held strongly and last until then.
  std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> weakDelegate = delegate;
  queue->async([weakDelegate, videoOutput, sample, connection] {
    if (auto target = weakDelegate.lock()) target->captureOutput(videoOutput, sample, connection);
  });
}

}  // namespace platform::avfoundation
