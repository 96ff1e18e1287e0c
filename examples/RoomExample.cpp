// Connects a room, prints its connection states, publishes the camera, renders the first remote
// video track in a video view and disconnects; a session lost on the way ends it at once, with
// exit status 1.   usage: room-example URL TOKEN
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/logging/Logging.h"

using namespace pelorix::sdk;
using platform::dispatch::DispatchQueue;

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

// Room events arrive on the room's notification queue; views are used on the main queue.
class Observer final : public RoomDelegate {
public:
    std::shared_ptr<VideoView> view = DispatchQueue::main()->sync([] { return VideoView::create({0, 0, 640, 360}); });

    void roomDidUpdate(Room&, const ConnectionState& state, const ConnectionState& old) override {
        std::cout << "connection state " << old.id() << " -> " << state.id() << std::endl;
        std::lock_guard lock(mutex_);
        printed_ = state.id();
        if (state.isDisconnected()) lost_ = state.id();
        printedChanged_.notify_all();
    }
    // Between a connect and main()'s disconnect, a disconnected state is a lost session: waits up to
    // `seconds` for one and returns it, or an empty text.
    std::string waitUntilLost(double seconds) {
        std::unique_lock lock(mutex_);
        printedChanged_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !lost_.empty(); });
        return lost_;
    }
    // Events come after the change: before the program ends, let the last one be printed (5 s at most).
    void waitUntilPrinted(const ConnectionState& state) {
        std::unique_lock lock(mutex_);
        printedChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return printed_ == state.id(); });
    }
    void roomParticipantDidSubscribePublication(Room&, const std::shared_ptr<RemoteParticipant>& participant,
                                                const std::shared_ptr<RemoteTrackPublication>&,
                                                const std::shared_ptr<Track>& track) override {
        if (track->kind() != Track::Kind::video) return;
        std::cout << "showing the video of " << participant->identity() << std::endl;
        DispatchQueue::main()->async([view = view, track] { view->setTrack(track); });
    }

private:
    std::mutex mutex_;
    std::condition_variable printedChanged_;
    std::string printed_;
    std::string lost_;
};

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: room-example URL TOKEN\n";
        return 2;
    }
    // A write to a closed standard output (`| head`) fails instead of killing the program before it leaves.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the room client logs anything or makes its peer-connection factory.
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) { return std::make_shared<Log>(label); });
    // The default configuration without its public STUN servers: the server names its own.
    auto configuration = copyConfiguration(*pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    auto observer = std::make_shared<Observer>();
    auto room = Room::make(observer, ConnectOptions(true, configuration));
    bool rendered = false;
    std::string lost;
    try {
        room->connect(argv[1], argv[2]).wait();
        room->localParticipant()->publishVideoTrack(LocalVideoTrack::createCameraTrack()).wait();
        for (int i = 0; i < 600 && !rendered && lost.empty(); ++i) {
            lost = observer->waitUntilLost(0.1);
            rendered = lost.empty() && observer->view->isRendering();
        }
        if (!lost.empty()) {
            std::cerr << "failed: the session was lost (" << lost << ")" << std::endl;
        } else {
            std::cout << (rendered ? "remote video is rendering" : "no remote video") << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << std::endl;
    }
    room->disconnect().wait();
    observer->waitUntilPrinted(room->connectionState());
    return rendered ? 0 : 1;
}
