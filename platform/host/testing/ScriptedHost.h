#pragma once
// A host application in miniature: it makes a call provider by its registered name with a
// recording CallModuleDelegate and runs a call through it the way a host does. Every provider
// operation runs on the host's own thread (never the main queue) and returns the provider's answer.
// Views live in the host's window (a view tree on the main queue): each attached video view sits
// in a tile of the window, so the window is the view's grand-parent.
//
// Threads: every method may be called from any thread but the host thread itself and the main
// queue (they wait for the host thread, which may need the main queue).

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/host/PelorixWebRtcProvider.h"
#include "platform/host/testing/RecordingCallModuleDelegate.h"

namespace platform::uikit {
class UIView;
}

namespace olvex::core {

class ScriptedHost {
public:
    // Makes the provider registered under `providerName`; provider() is null when none is.
    ScriptedHost(std::string name, const std::string& providerName);
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    const std::string& name() const { return name_; }
    const std::shared_ptr<PelorixWebRtcProvider>& provider() const { return provider_; }
    const std::shared_ptr<RecordingCallModuleDelegate>& recorder() const { return recorder_; }
    // The host's window (1280x720 points), made on the main queue.
    const std::shared_ptr<platform::uikit::UIView>& window() const { return window_; }

    // Runs `fn` on the host thread and returns its result.
    template <class F>
    auto onHostThread(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }
    // True while the calling thread is the host thread.
    bool isHostThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // The call, one host operation each.
    bool initSession(const std::string& serverUrl);
    void initPublisher(const std::string& cameraRes);
    bool connect(const std::string& token);
    void publishAudio(bool enabled);
    void publishVideo(bool enabled);
    // A new provider view in a new tile of the window (640x360), then attached to the participant's
    // video number `num`; "" attaches the local video. Answers the view.
    std::shared_ptr<platform::uikit::UIView> attachVideo(const std::string& participantId, int num);
    // Attaches again into an existing view.
    void attachVideo(const std::string& participantId, int num, std::shared_ptr<platform::uikit::UIView>& view);
    void pin(const std::string& participantId, std::shared_ptr<platform::uikit::UIView> view = nullptr);
    void participantGone(const std::string& participantId);
    void blur(bool enabled);
    void publishScreen(bool enabled);
    bool cycleVideo();
    void disconnect();

    // The application's life cycle, process-wide as on a device: will-resign-active (the app is
    // leaving the foreground) and did-become-active (it is back).
    static void resignActive();
    static void becomeActive();

    // Writes what the view shows as a PNG; false (with the reason) when it cannot.
    static bool writeSnapshot(const std::shared_ptr<platform::uikit::UIView>& view, const std::string& path,
                              std::string* error = nullptr);

private:
    void post(std::function<void()> job);
    void run();

    std::string name_;
    std::shared_ptr<RecordingCallModuleDelegate> recorder_;
    std::shared_ptr<PelorixWebRtcProvider> provider_;
    std::shared_ptr<platform::uikit::UIView> window_;
    platform::Mutex mutex_;
    platform::ConditionVariable wake_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace olvex::core
