/*
 * Runs a call provider on one private thread and handles its window on the main queue. Provider
 * operations go through onHostThread, which queues a task with post and blocks until run has
 * executed it, so calls from several threads run one at a time in queue order. Window work uses a
 * sync hop to the main queue instead. Calls must have finished before destruction starts, because
 * a task queued after the thread has ended would leave its caller waiting.
 */
#include "platform/host/testing/ScriptedHost.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/ProviderRegistry.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIView.h"

namespace olvex::core {

using platform::dispatch::DispatchQueue;
using platform::uikit::CGRect;
using platform::uikit::UIView;

ScriptedHost::ScriptedHost(std::string name, const std::string& providerName)
    : name_(std::move(name)), recorder_(std::make_shared<RecordingCallModuleDelegate>()) {
    // Started in the body, when the queue, mutex and condition variable that run() uses are
    // already constructed.
    thread_ = std::thread([this] { run(); });
    window_ = DispatchQueue::main()->sync([] { return std::make_shared<UIView>(CGRect(0, 0, 1280, 720)); });
    // Capturing by reference works because onHostThread returns only after the task has run.
    provider_ = onHostThread([&] { return ProviderRegistry::makePelorix(providerName, recorder_); });
}

ScriptedHost::~ScriptedHost() {
    // The provider goes on the host thread, like every other touch of it.
    if (thread_.joinable()) {
        // Must come before stopping_ is set: once run() has returned, nothing would execute this
        // task and the wait would not end.
        onHostThread([this] { provider_.reset(); });
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Moved to a local so that the host's own reference to the window is dropped on the main
    // queue, not on the destroying thread.
    auto window = std::move(window_);
    if (window) DispatchQueue::main()->sync([&] { window.reset(); });
}

void ScriptedHost::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // One wake-up is enough, as only the host thread waits on wake_.
    wake_.notify_one();
}

void ScriptedHost::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // The predicate covers spurious wake-ups and jobs posted before the wait began.
            wake_.wait(lock, [&]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
            // An empty queue here means stopping_ is set. With two jobs still queued at stop, both
            // run first and the third pass returns.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so other threads can post meanwhile. An exception from an
        // onHostThread task is stored in its future and rethrown to the caller, so it does not end
        // this loop.
        job();
    }
}

bool ScriptedHost::initSession(const std::string& serverUrl) {
    return onHostThread([&] { return provider_ && provider_->initSession(serverUrl); });
}
void ScriptedHost::initPublisher(const std::string& cameraRes) {
    onHostThread([&] {
        if (provider_) provider_->initPublisher(true, true, name_, cameraRes);
    });
}
bool ScriptedHost::connect(const std::string& token) {
    return onHostThread([&] { return provider_ && provider_->connectToSession(token); });
}
void ScriptedHost::publishAudio(bool enabled) {
    onHostThread([&] {
        if (provider_) provider_->publishAudio(enabled);
    });
}
void ScriptedHost::publishVideo(bool enabled) {
    onHostThread([&] {
        if (provider_) provider_->publishVideo(enabled);
    });
}

std::shared_ptr<UIView> ScriptedHost::attachVideo(const std::string& participantId, int num) {
    std::shared_ptr<UIView> view = onHostThread([&] { return provider_ ? provider_->newVideoView() : nullptr; });
    // Returns before a tile is made, so a missing provider or view leaves the window unchanged.
    if (!view) return nullptr;
    // The view gets its tile and window before the provider is asked to attach video to it.
    DispatchQueue::main()->sync([&] {
        auto tile = std::make_shared<UIView>(CGRect(0, 0, 640, 360));
        window_->addSubview(tile);
        view->setFrame(CGRect(0, 0, 640, 360));
        tile->addSubview(view);
    });
    attachVideo(participantId, num, view);
    return view;
}

void ScriptedHost::attachVideo(const std::string& participantId, int num, std::shared_ptr<UIView>& view) {
    onHostThread([&] {
        if (provider_) provider_->attachVideoTrackToView(participantId, num, view);
    });
}

void ScriptedHost::pin(const std::string& participantId, std::shared_ptr<UIView> view) {
    onHostThread([&] {
        if (provider_) provider_->setPinParticipant(participantId, view);
    });
}
void ScriptedHost::participantGone(const std::string& participantId) {
    onHostThread([&] {
        if (provider_) provider_->setParticipantDisconnected(participantId);
    });
}
void ScriptedHost::blur(bool enabled) {
    onHostThread([&] {
        if (provider_) provider_->changeBackround(enabled);
    });
}
void ScriptedHost::publishScreen(bool enabled) {
    onHostThread([&] {
        if (provider_) provider_->publishScreen(enabled);
    });
}
bool ScriptedHost::cycleVideo() {
    return onHostThread([&] { return provider_ && provider_->cycleVideo(); });
}
void ScriptedHost::disconnect() {
    onHostThread([&] {
        if (provider_) provider_->disconnect();
    });
}

// Both life-cycle calls run directly on the calling thread, without a hop to the host thread or
// the main queue.
void ScriptedHost::resignActive() { platform::uikit::UIApplication::shared().willResignActive(); }
void ScriptedHost::becomeActive() { platform::uikit::UIApplication::shared().didBecomeActive(); }

bool ScriptedHost::writeSnapshot(const std::shared_ptr<UIView>& view, const std::string& path, std::string* error) {
    if (!view) {
        if (error) *error = "no view";
        return false;
    }
    // The caller waits for this block, so writing through error from the main queue does not race
    // with it.
    return DispatchQueue::main()->sync([&] {
        auto image = view->snapshotImage();
        if (!image) {
            if (error) *error = "the view gave no image";
            return false;
        }
        return image->writePNG(path, error);
    });
}

}  // namespace olvex::core
