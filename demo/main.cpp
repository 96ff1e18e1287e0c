// pelorix-demo: the room client's main job.
//
//   pelorix-demo                       two scripted hosts in a call through their call providers
//   pelorix-demo --rooms               the same call of two rooms driven directly
//   pelorix-demo --url URL --token T   a participant of a real call on any server
//
// `pelorix-demo --help` describes every option (DemoArguments.cpp). The hosts' call is HostDemo.cpp.
//
// The scripted call of rooms starts the development media server in-process on 127.0.0.1 with a fresh
// token secret, and two rooms ("alice" and "bob") that connect, send each other data packets
// (reliable and lossy), publish and receive camera and microphone, ride out a dropped signalling
// socket by reconnecting, and disconnect. It prints every connection-state change and each room's
// connect stopwatch, and exits non-zero when a step does not happen within its time limit.
//
// Joined to another server, the demo publishes the synthetic camera and microphone, subscribes to
// what the others publish, prints what arrives every second and leaves after its stay, or at once
// on SIGINT or SIGTERM, or once standard output is closed, with a clean disconnect.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>

#include <pthread.h>

#include "Pelorix/Core/Room.h"
#include "demo/HostDemo.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Extensions/WebRTCLogBridge.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Pelorix.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/VideoTrack.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Types/Errors.h"
#include "Pelorix/Types/Options/CameraCaptureOptions.h"
#include "Pelorix/Types/Options/RoomOptions.h"
#include "Pelorix/Types/Options/VideoPublishOptions.h"
#include "Pelorix/Track/VideoRenderer.h"
#include "Pelorix/Views/VideoView.h"
#include "demo/DemoArguments.h"
#include "demo/DemoObserver.h"
#include "demo/FrameCounter.h"
#include "demo/ReceptionMeter.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/logging/Logging.h"
#include "platform/uikit/UIImage.h"

namespace pelorix::demo {
namespace {

constexpr double kStepLimit = 20.0;  // seconds any one step of the script may take

// Warnings and worse of the room client; of libwebrtc's lines (source "libwebrtc") only errors:
// its warnings are its own fall-backs on the way (benign socket errors, codecs it skips, channels
// it waits for) and would bury the demo's steps. `--verbose` shows everything.
class DemoLogHandler final : public platform::logging::LogHandler {
public:
    explicit DemoLogHandler(const std::string& label)
        : out_(platform::logging::StreamLogHandler::standardOutput(label, platform::logging::Level::warning)) {}

    platform::logging::Level logLevel() const override { return out_->logLevel(); }
    void log(platform::logging::Level level, const std::string& message, const std::string& source, const char* file,
             const char* function, unsigned line) override {
        if (source == "libwebrtc" && level < platform::logging::Level::error) return;
        out_->log(level, message, source, file, function, line);
    }

private:
    std::shared_ptr<platform::logging::StreamLogHandler> out_;
};

void setUpLogging(bool verbose) {
    if (verbose) {
        sdk::Pelorix::setLoggerStandardOutput();
    } else {
        platform::logging::LoggingSystem::bootstrap(
            [](const std::string& label) { return std::make_shared<DemoLogHandler>(label); });
    }
    // libwebrtc's lines through the logger before anything makes a peer-connection factory: the
    // bundled server makes its own before the rooms make theirs.
    sdk::WebRTCLogBridge::start();
}

// The room's connect options: the default configuration without its public STUN servers, so the
// rooms use only what the server's join response names.
sdk::ConnectOptions connectOptions() {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    return sdk::ConnectOptions(true, configuration);
}

sdk::RoomOptions roomOptions(bool reportStats) {
    sdk::RoomOptions defaults;
    return sdk::RoomOptions(defaults.defaultCameraCaptureOptions(), defaults.defaultScreenShareCaptureOptions(),
                            defaults.defaultAudioCaptureOptions(), defaults.defaultVideoPublishOptions(),
                            defaults.defaultAudioPublishOptions(), defaults.adaptiveStream(), defaults.dynacast(),
                            defaults.stopLocalTrackOnUnpublish(), defaults.suspendLocalVideoTracksInBackground(),
                            reportStats);
}

std::string randomSecret() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(32, '\0');
    if (!random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read /dev/urandom");
    }
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(hex[c >> 4]);
        text.push_back(hex[c & 15]);
    }
    return text;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// One participant of the script: its room and its observer.
struct Member {
    std::string name;
    std::shared_ptr<DemoObserver> observer;
    std::shared_ptr<sdk::Room> room;

    // With `reportStats` the room samples its connections' statistics every second (the received
    // bit rate of each remote audio track comes from them).
    explicit Member(std::string n, bool reportStats = false)
        : name(std::move(n)),
          observer(std::make_shared<DemoObserver>(name)),
          room(sdk::Room::make(observer, connectOptions(), roomOptions(reportStats))) {}

    void connect(const std::string& url, const std::string& token) {
        connectStarted = true;
        say(name, "connecting to " + url);
        room->connect(url, token).wait(kStepLimit);
        say(name, "connected to " + room->description());
        say(name, "connect stopwatch: " + room->connectStopwatch().description());
    }

    void send(const std::string& text, sdk::Reliability reliability) {
        say(name, std::string("sending ") + (reliability == sdk::Reliability::reliable ? "reliable" : "lossy") +
                      " data \"" + text + "\"");
        auto local = room->localParticipant();
        require(local != nullptr, name + " has no local participant to send from");
        local->publishData(text, reliability).wait(kStepLimit);
    }

    void disconnect() {
        size_t seen = observer->states().size();
        say(name, "disconnecting");
        room->disconnect().wait(kStepLimit);
        require(observer->waitForStateAfter(seen, "disconnected(user)", kStepLimit),
                name + " did not end disconnected with reason user");
    }

    // The way out after a failed step: disconnect() resolves once the room is cleaned up (at once
    // when it already is), so the peer connections are closed before the process exits.
    // Room events come after the change, so the last state is waited for (5 s at most) before the
    // process ends: a failed connect's "connecting -> disconnected(...)" is printed.
    ~Member() {
        try {
            room->disconnect().wait(kStepLimit);
        } catch (const std::exception& e) {
            say(name, std::string("disconnect failed: ") + e.what());
        }
        if (connectStarted) observer->waitForLastState(room->connectionState().id(), 5.0);
    }

    bool connectStarted = false;
};

// What one member receives of the other: the remote video shown in a view and counted.
struct Reception {
    std::shared_ptr<sdk::Track> video;
    std::shared_ptr<FrameCounter> counter = std::make_shared<FrameCounter>();
    std::shared_ptr<sdk::VideoView> view;
};

void publishMedia(Member& member) {
    auto local = member.room->localParticipant();
    require(local != nullptr, member.name + " has no local participant");
    say(member.name, "publishing the camera (synthetic scene) and the microphone (synthetic tone)");
    // 640x360 at 15 fps, light for several encoders on one machine; simulcast gives it two layers
    // (320x180 and 640x360) and the server forwards the one each subscriber asks for.
    auto options = sdk::CameraCaptureOptions().copyWith(std::nullopt, nullptr, sdk::Dimensions::h360_169, 15);
    local->publishVideoTrack(sdk::LocalVideoTrack::createCameraTrack(std::nullopt, options)).wait(kStepLimit);
    local->publishAudioTrack(sdk::LocalAudioTrack::createTrack("microphone")).wait(kStepLimit);
}

Reception receiveMedia(Member& member, const std::string& from) {
    Reception reception;
    reception.video = member.observer->waitForTrack(sdk::Track::Kind::video, kStepLimit);
    require(reception.video != nullptr, member.name + " did not receive " + from + "'s video");
    require(member.observer->waitForTrack(sdk::Track::Kind::audio, kStepLimit) != nullptr,
            member.name + " did not receive " + from + "'s audio");
    if (auto video = std::dynamic_pointer_cast<sdk::VideoTrack>(reception.video)) video->add(reception.counter);
    reception.view = platform::dispatch::DispatchQueue::main()->sync([&] {
        auto view = sdk::VideoView::create(platform::uikit::CGRect(0, 0, 640, 360));
        view->setTrack(reception.video);
        return view;
    });
    return reception;
}

// Waits until the view has shown frames for a while, prints what arrived and writes what the view
// shows as a PNG file.
void reportReception(Member& member, const std::string& from, Reception& reception) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStepLimit);
    while (reception.counter->frames() < 60 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    require(reception.counter->frames() > 0, member.name + " received no video frame from " + from);
    say(member.name, "received " + std::to_string(reception.counter->frames()) + " video frames of " +
                         reception.counter->size() + " from " + from);
    std::filesystem::create_directories("demo-out");
    const std::string path = "demo-out/" + member.name + "-sees-" + from + ".png";
    std::string error;
    const bool written = platform::dispatch::DispatchQueue::main()->sync([&] {
        auto image = reception.view->snapshotImage();
        return image && image->writePNG(path, &error);
    });
    require(written, "could not write " + path + ": " + error);
    say(member.name, "wrote what its view of " + from + " shows to " + std::filesystem::absolute(path).string());
}

void exchange(Member& from, Member& to, const std::string& text, sdk::Reliability reliability) {
    from.send(text, reliability);
    require(to.observer->waitForData(text, kStepLimit), to.name + " did not receive \"" + text + "\"");
}

int runScriptedCall() {
    devserver::DevServerSettings settings;
    settings.host = "127.0.0.1";
    settings.tokenSecret = randomSecret();
    devserver::DevServer server(settings);
    server.start();
    say("devserver", "listening on " + server.url());

    Member alice("alice");
    Member bob("bob");
    alice.connect(server.url(), server.tokens().issue("alice", "Alice", "demo"));
    bob.connect(server.url(), server.tokens().issue("bob", "Bob", "demo"));

    exchange(alice, bob, "hello bob, from alice", sdk::Reliability::reliable);
    exchange(bob, alice, "hello alice, from bob", sdk::Reliability::reliable);
    // Lossy packets are not retransmitted: one may go missing, so its arrival is only reported.
    alice.send("a lossy hello from alice", sdk::Reliability::lossy);
    if (!bob.observer->waitForData("a lossy hello from alice", 2.0)) say("bob", "the lossy packet did not arrive");

    // Camera and microphone both ways: each shows the other's video in a view and writes a snapshot.
    publishMedia(alice);
    publishMedia(bob);
    auto aliceSees = receiveMedia(alice, "bob");
    auto bobSees = receiveMedia(bob, "alice");
    reportReception(alice, "bob", aliceSees);
    reportReception(bob, "alice", bobSees);
    auto adm = sdk::WebRTCFactory::peerConnectionFactory().audioDeviceModule();
    say("demo", "audio played out: " + std::to_string(adm->playedNonSilentFrames()) + " of " +
                    std::to_string(adm->playedFrames()) + " 10 ms frames carried sound");

    // The server drops alice's signalling socket; her room reconnects on its own.
    std::shared_ptr<devserver::SignalSession> session;
    for (const auto& s : server.sessions()) {
        if (s->info().identity == "alice" && !s->hasEnded()) session = s;
    }
    require(session != nullptr, "no signalling session of alice on the server");
    size_t seen = alice.observer->states().size();
    say("devserver", "dropping alice's signalling socket");
    session->drop();
    require(alice.observer->waitForStateAfter(seen, "reconnecting", kStepLimit), "alice did not start reconnecting");
    require(alice.observer->waitForStateAfter(seen, "connected", kStepLimit), "alice did not reconnect");
    exchange(alice, bob, "alice is back", sdk::Reliability::reliable);
    exchange(bob, alice, "welcome back, alice", sdk::Reliability::reliable);

    alice.disconnect();
    bob.disconnect();
    say("demo", "done");
    return 0;
}

// Waits for SIGINT and SIGTERM on a thread of its own, so they end the stay instead of the process.
// Construct it before any other thread starts: the signals are blocked in the constructing thread
// and every thread started after it. A second signal ends the process at once.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        std::thread([this] {
            int signal = 0;
            sigwait(&set_, &signal);
            received_ = signal;
            std::shared_ptr<DemoObserver> observer;
            {
                std::lock_guard lock(mutex_);
                observer = observer_.lock();
            }
            if (observer) observer->wake();
            sigwait(&set_, &signal);
            std::_Exit(128 + signal);
        }).detach();  // lives as long as the process: the object is never destroyed (see main)
    }
    // The observer whose waiters a signal wakes.
    void wake(const std::shared_ptr<DemoObserver>& observer) {
        std::lock_guard lock(mutex_);
        observer_ = observer;
    }
    // The signal received, 0 while none.
    int received() const { return received_; }

private:
    sigset_t set_;
    std::atomic<int> received_{0};
    std::mutex mutex_;
    std::weak_ptr<DemoObserver> observer_;
};

// What ended a session the demo did not leave: the server, another session of the same identity
// (which the server let in in its place), or a connection lost for good after the reconnects.
std::string sessionEnd(const std::optional<sdk::DisconnectReason>& reason) {
    using Kind = sdk::DisconnectReason::Kind;
    if (reason && reason->kind() == Kind::duplicateIdentity) return "another session of this identity took its place";
    if (reason && reason->kind() == Kind::networkError) return "the connection was lost";
    return "the server ended the session";
}

int runRemote(const DemoArguments& args, StopSignals& stop) {
    // The microphone is a synthetic tone and nothing plays out into it, so there is no echo to
    // cancel; echo cancellation would take a tone away when another participant sends the same one.
    sdk::WebRTCFactory::setBypassVoiceProcessing(true);
    Member member("room", true);
    stop.wake(member.observer);
    member.connect(*args.url, *args.token);
    if (args.media) publishMedia(member);
    try {
        member.send(args.send, sdk::Reliability::reliable);
    } catch (const std::exception& e) {
        say("room", std::string("sending failed: ") + e.what());
    }
    if (std::isinf(args.stay)) {
        say("room", "staying in the call until SIGINT or SIGTERM");
    } else {
        char stay[32];
        std::snprintf(stay, sizeof stay, "%g", args.stay);
        say("room", std::string("staying in the call for ") + stay + " s");
    }

    ReceptionMeter meter;
    const auto start = std::chrono::steady_clock::now();
    auto ended = [&](const auto& states, const auto&) {
        return stop.received() != 0 || outputClosed() ||
               (!states.empty() && states.back().rfind("disconnected", 0) == 0);
    };
    // New tracks are followed within a tenth of a second of their arrival; the report is once a second.
    auto nextReport = start + std::chrono::seconds(1);
    while (true) {
        const double left = args.stay - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0 || member.observer->waitFor(std::min(0.1, left), ended)) break;
        meter.follow(member.observer->subscriptions());
        if (std::chrono::steady_clock::now() < nextReport) continue;
        nextReport = std::max(nextReport + std::chrono::seconds(1), std::chrono::steady_clock::now());
        const auto lines = meter.report();
        for (const auto& line : lines) say("room", "receiving from " + line);
        const auto playout = meter.playout();
        if (!lines.empty()) say("room", "audio played out: " + playout);
    }
    const auto state = member.room->connectionState();
    if (state.isDisconnected()) {
        // The room is disconnected at once, and its clean-up then tells what it ends (the others
        // leaving, the tracks unsubscribed): the reason comes after all that, as the last line.
        // disconnect() on a disconnected room resolves once that clean-up has finished; its events
        // are then queued, and reach the observer before the queues are idle.
        try {
            member.room->disconnect().wait(kStepLimit);
        } catch (const std::exception&) {
        }
        platform::dispatch::DispatchQueue::waitUntilIdle(5.0);
        say("room", sessionEnd(state.reason()));
        return 1;
    }
    if (int signal = stop.received()) {
        say("room", std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + ": leaving the call");
    } else if (outputClosed()) {
        std::cerr << "pelorix-demo: standard output is closed: leaving the call" << std::endl;
    }
    member.disconnect();
    return 0;
}

}  // namespace
}  // namespace pelorix::demo

int main(int argc, char** argv) {
    using namespace pelorix::demo;
    // A closed standard output (its reader gone, as after `| head`) fails the writes instead of
    // ending the process: a stay then ends as on SIGINT, with a clean leave (see runRemote).
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.error) {
        std::cerr << "pelorix-demo: " << *parsed.error << "\n";
        return 2;
    }
    const DemoArguments& args = parsed.arguments;
    if (args.help) {
        std::cout << usageText();
        return 0;
    }
    // Before any thread starts; kept until the process ends (its thread waits for signals).
    auto* stop = args.url ? new StopSignals() : nullptr;
    setUpLogging(args.verbose);
    int code = 1;
    try {
        if (args.url) {
            code = runRemote(args, *stop);
        } else if (args.rooms) {
            code = runScriptedCall();
        } else {
            code = runHostDemo(HostDemoOptions{});
        }
    } catch (const std::exception& e) {
        say("demo", std::string("failed: ") + e.what());
    }
    // The rooms are gone; let their last queued jobs finish. libwebrtc's threads (the factory is kept
    // for the life of the process) keep running until the end, so the process ends without running
    // the static destructors of objects those threads may still use.
    platform::dispatch::DispatchQueue::waitUntilIdle(10.0);
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
