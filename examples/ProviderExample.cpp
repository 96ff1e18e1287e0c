// A host's call through the call module: loads the module, makes its provider by name, joins a
// session, publishes the microphone and the camera, shows the first remote video in a view and
// disconnects once both publishes have settled; a session lost on the way ends it at once, and a
// publish that did not go through is reported when it leaves, each with exit status 1.
// usage: provider-example URL TOKEN
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/ProviderRegistry.h"
#include "platform/logging/Logging.h"

using namespace olvex;

// The log on standard output without libwebrtc's warnings (its own fall-backs on the way, such as
// a benign socket error or a codec it skips): its lines come with the source "libwebrtc", and of
// them only the errors are written. The room client's own lines are written as without it.
class Log final : public platform::logging::LogHandler {
public:
    explicit Log(const std::string& label) : out_(platform::logging::StreamLogHandler::standardOutput(label)) {}
    platform::logging::Level logLevel() const override { return out_->logLevel(); }
    void log(platform::logging::Level level, const std::string& message, const std::string& source, const char* file,
             const char* function, unsigned line) override {
        if (source != "libwebrtc" || level >= platform::logging::Level::error)
            out_->log(level, message, source, file, function, line);
    }

private:
    std::shared_ptr<platform::logging::StreamLogHandler> out_;
};

// The module calls back on its own threads: print each callback and note what main() waits for.
class Delegate final : public core::CallModuleDelegate {
public:
    void didSessionConnected() override { note("session connected", [&] { connected = true; }); }
    void didSessionDisconnected() override { note("session disconnected", [&] { ++disconnects; }); }
    void didParticipantAvailable(const std::string& id, bool active) override {
        note(id + (active ? " joined" : " left"));
    }
    void didPublisherAudioAvailable(const std::string&, const std::optional<std::string>&, bool published) override {
        note(std::string("microphone ") + (published ? "published" : "unpublished"), [&] { microphone = published; });
    }
    void didPublisherVideoAvailable(const std::string&, const std::optional<std::string>&, bool published) override {
        note(std::string("camera ") + (published ? "published" : "unpublished"), [&] { camera = published; });
    }
    void didRemoteVideoAvailable(const std::string& id, const std::optional<std::string>&, bool published, bool) override {
        note("video of " + id + (published ? " available" : " gone"), [&] {
            if (published && !remoteVideo) remoteVideo = id;
        });
    }

    // Waits up to `seconds` for `done` (read under the lock) to hold.
    bool waitFor(double seconds, const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), done);
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    int disconnects = 0;
    std::optional<std::string> remoteVideo;
    // What the provider last said of each publish; none until it has said anything.
    std::optional<bool> microphone;
    std::optional<bool> camera;

private:
    void note(const std::string& text, const std::function<void()>& update = [] {}) {
        {
            std::lock_guard lock(mutex);
            std::cout << text << std::endl;
            update();
        }
        changed.notify_all();
    }
};

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: provider-example URL TOKEN\n";
        return 2;
    }
    // A write to a closed standard output (`| head`) fails instead of killing the program before it leaves.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the room client logs anything or makes its peer-connection factory.
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) { return std::make_shared<Log>(label); });
    // Loading the module: the server names its own ICE servers, and the camera goes out in one layer.
    auto configuration = pelorix::sdk::copyConfiguration(*pelorix::sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    pelorix::sdk::VideoPublishOptions video(std::nullopt, std::nullopt, std::nullopt, /*simulcast=*/false);
    pelorix::sdk::RoomOptions room(pelorix::sdk::CameraCaptureOptions(), pelorix::sdk::ScreenShareCaptureOptions(),
                                   pelorix::sdk::AudioCaptureOptions(), video);
    callmodule::registerCallModule({pelorix::sdk::ConnectOptions(true, configuration), room});

    auto delegate = std::make_shared<Delegate>();
    auto provider = core::ProviderRegistry::makePelorix(callmodule::kPelorixProviderRuntimeName, delegate);
    if (!provider || !provider->initSession(argv[1])) return 1;
    provider->initPublisher(/*video=*/true, /*audio=*/true, "provider-example", "LOW");
    // A connect that fails (a wrong token, a server out of reach, a malformed URL) ends the session
    // before it connects: the provider reports that through didSessionDisconnected alone.
    bool connected = false, ended = false;
    if (provider->connectToSession(argv[2])) {
        delegate->waitFor(30, [&] {
            connected = delegate->connected;
            ended = delegate->disconnects > 0;
            return connected || ended;
        });
    }
    if (ended && !connected) {
        std::cerr << "failed: the session ended before it connected" << std::endl;
        provider.reset();
        platform::dispatch::DispatchQueue::waitUntilIdle(5);
        return 1;
    }
    // Until disconnect() is called, a didSessionDisconnected says that the session was lost: the
    // server went away or ended it. Read under the delegate's lock, through waitFor.
    auto lost = [&] { return delegate->disconnects > 0; };
    bool rendered = false;
    if (connected) {
        provider->publishAudio(true);
        provider->publishVideo(true);
        if (delegate->waitFor(60, [&] { return delegate->remoteVideo.has_value() || lost(); }) &&
            !delegate->waitFor(0, lost)) {
            auto view = provider->newVideoView();
            provider->attachVideoTrackToView(*delegate->remoteVideo, 0, view);
            auto videoView = std::dynamic_pointer_cast<pelorix::sdk::VideoView>(view);
            for (int i = 0; i < 600 && videoView && !rendered; ++i) {
                if (delegate->waitFor(0.1, lost)) break;
                rendered = videoView->isRendering();
            }
        }
    }
    // Leaving while a publish is still on its way would cut it off: wait until the provider has
    // reported both, longer than the room itself waits for a publish to go through.
    bool published = false;
    if (connected) {
        delegate->waitFor(30, [&] { return (delegate->microphone && delegate->camera) || lost(); });
        published = delegate->waitFor(0, [&] { return delegate->microphone == true && delegate->camera == true; });
    }
    if (delegate->waitFor(0, lost)) {
        std::cerr << "failed: the session was lost" << std::endl;
        provider.reset();
        platform::dispatch::DispatchQueue::waitUntilIdle(5);
        return 1;
    }
    std::cout << (rendered ? "remote video is rendering" : "no remote video") << std::endl;
    // The provider reports the end at once, and its room once it has left the server.
    provider->disconnect();
    const bool left = delegate->waitFor(30, [&] { return delegate->disconnects >= 2; });
    provider.reset();
    platform::dispatch::DispatchQueue::waitUntilIdle(5);
    std::cout << (left ? "left the session" : "the session did not end") << std::endl;
    if (connected && !published) {
        bool microphone = false, camera = false;
        delegate->waitFor(0, [&] {
            microphone = delegate->microphone == true;
            camera = delegate->camera == true;
            return true;
        });
        if (!microphone) std::cerr << "failed: the microphone was not published" << std::endl;
        if (!camera) std::cerr << "failed: the camera was not published" << std::endl;
    }
    return rendered && left && published ? 0 : 1;
}
