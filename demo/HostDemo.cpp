/*
 * Plays a whole two-party call in one process and turns its outcome into an exit code. runHostDemo
 * settles on a server and tokens, registers the call module, then hands over to HostCall, whose
 * run walks through the script in a fixed order. A typical step gives one host a command and then
 * waits, within the step timeout, for a callback recorded at a host or for a polled condition. A
 * wait that runs out throws StepFailed, which skips the rest of the script and surfaces in
 * runHostDemo. Later steps build on earlier ones: views, publications and connections made early
 * are reused further down.
 */
#include "demo/HostDemo.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "OlvexPelorixCallModule/internal/provider/PelorixProvider.h"
#include "OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPController.h"
#include "OlvexPelorixCallModule/internal/provider/pip/PiPViewRenderer.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Publications/TrackPublication.h"
#include "Pelorix/Track/Track.h"
#include "Pelorix/Views/VideoView.h"
#include "demo/DemoObserver.h"
#include "devserver/DevServer.h"
#include "platform/avkit/AVPictureInPictureController.h"
#include "platform/avkit/AVSampleBufferDisplayLayer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIView.h"
#include "platform/webrtc/RTCConfiguration.h"

namespace pelorix::demo {

namespace {

using olvex::core::ScriptedHost;
using platform::dispatch::DispatchQueue;

// The message is the step's own wording, because runHostDemo prints it straight after "failed: ".
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Gives 48 lowercase hex digits made from 24 random bytes. A read that returns fewer bytes than
// asked for counts as a failure, so a partly filled buffer is never used.
std::string freshSecret() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(24, '\0');
    if (!random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) throw StepFailed("cannot read /dev/urandom");
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a signed byte of 128 or more would be negative and index
    // outside the table. Byte 0xA7 gives hex[10] and hex[7], "a7".
    for (unsigned char c : bytes) out += {hex[c >> 4], hex[c & 15]};
    return out;
}

// Polls `done` until it holds; a demo may wait by polling.
bool waitFor(double seconds, const std::function<bool()>& done) {
    // A steady clock keeps the limit right when the wall clock is changed during the wait. The
    // condition runs on the calling thread, so a slow one can stretch the wait past the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline catches a condition that came true during the final 50 ms
    // sleep. It also means that a wait of zero seconds still checks once.
    return done();
}

// Ends the script at the first condition that does not hold; `step` should read well as the name
// of what went wrong.
void require(bool ok, const std::string& step) {
    if (!ok) throw StepFailed(step);
}

// The cast gives null for a missing provider or one of another type. Callers use the result at
// once, so the host must come from makeHost, which creates it under the registered Pelorix name.
std::shared_ptr<olvex::callmodule::PelorixProvider> providerOf(const ScriptedHost& host) {
    return std::dynamic_pointer_cast<olvex::callmodule::PelorixProvider>(host.provider());
}

// Share of a view's pixels that are neither black nor transparent.
double coverage(const std::shared_ptr<platform::uikit::UIView>& view) {
    // The view is drawn on the main queue, and sync holds this thread until the image is back, so
    // the pixels can be read here afterwards.
    auto image = DispatchQueue::main()->sync([&] { return view->snapshotImage(); });
    if (!image) return 0;
    const int width = static_cast<int>(image->size().width), height = static_cast<int>(image->size().height);
    double lit = 0;
    for (int y = 0; y < height; y += 4) {
        // Looks at every fourth pixel in both directions, one in sixteen. The low 24 bits are
        // compared as a single number, so the highest of the three bytes weighs most: 0x302010
        // counts as lit, 0x101010 does not.
        for (int x = 0; x < width; x += 4) lit += (image->pixel(x, y) & 0xFFFFFF) > 0x202020;
    }
    // A 640x480 image has 160 x 120 = 19200 samples, so 9600 lit ones give 0.5. The lower bound of
    // 1 keeps an image of no size from dividing by zero; it yields 0.
    return lit / std::max(1.0, (width / 4.0) * (height / 4.0));
}

void writeSnapshot(const std::shared_ptr<platform::uikit::UIView>& view, const std::filesystem::path& path,
                   const std::string& who) {
    std::string error;
    require(ScriptedHost::writeSnapshot(view, path.string(), &error), "write " + path.string() + ": " + error);
    say(who, "wrote " + std::filesystem::absolute(path).string());
}

// Builds the options that registerCallModule receives. `loopback` is true only when the server
// runs in this process; otherwise connectOptions is not assigned here.
olvex::callmodule::SessionOptions sessionOptions(bool loopback) {
    // Video without simulcast: the hosts share the screen beside the camera, and the development
    // server cannot receive two simulcast tracks on one publisher connection (it tells layers apart
    // by their rids, which every simulcast track shares).
    sdk::VideoPublishOptions video(std::nullopt, std::nullopt, std::nullopt, /*simulcast=*/false);
    sdk::RoomOptions room(sdk::CameraCaptureOptions(), sdk::ScreenShareCaptureOptions(), sdk::AudioCaptureOptions(), video);
    olvex::callmodule::SessionOptions options{std::nullopt, room};
    if (loopback) {
        // The bundled server is on loopback: host candidates only, no public STUN server.
        auto config = std::make_shared<platform::webrtc::RTCConfiguration>();
        config->sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
        config->continualGatheringPolicy = platform::webrtc::RTCContinualGatheringPolicy::gatherContinually;
        options.connectOptions = sdk::ConnectOptions(true, config);
    }
    return options;
}

// Holds the options by reference and the server by bare pointer, so both must outlive it. A null
// server means the call runs against an outside one, and the step that needs server access is left
// out.
class HostCall {
public:
    HostCall(const HostDemoOptions& options, std::string url, std::string aliceToken, std::string bobToken,
             devserver::DevServer* server)
        : options_(options), url_(std::move(url)), server_(server) {
        tokens_[0] = std::move(aliceToken);
        tokens_[1] = std::move(bobToken);
    }

    // Runs once from joining to leaving. Both hosts are locals, so a failed step destroys them
    // while the exception travels to runHostDemo.
    void run() {
        auto alice = makeHost("alice");
        auto bob = makeHost("bob");
        const std::filesystem::path out(options_.outputDir);
        std::filesystem::create_directories(out);

        join(*alice, tokens_[0]);
        // Bob joins only after alice is connected, so that his arrival reaches her as the callback
        // awaited next.
        join(*bob, tokens_[1]);
        require(alice->recorder()->waitFor("didParticipantAvailable", {"bob", "true"}, timeout()), "alice hears bob join");

        step("both publish the camera (synthetic scene, 640x480) and the microphone");
        for (auto* host : {alice.get(), bob.get()}) {
            host->publishAudio(true);
            host->publishVideo(true);
        }
        // A second loop does the waiting, so both hosts have been told to publish before either
        // one is waited for.
        for (auto* host : {alice.get(), bob.get()}) {
            require(host->recorder()->waitFor("didPublisherVideoAvailable", {host->name()}, timeout()),
                    host->name() + " publishes the camera");
        }

        step("each shows the other's video in a provider view");
        // showRemote returns only once the view is mostly lit, so the snapshots below do not catch
        // an empty view.
        auto aliceSeesBob = showRemote(*alice, "bob");
        auto bobSeesAlice = showRemote(*bob, "alice");
        writeSnapshot(aliceSeesBob, out / "alice-sees-bob.png", "alice");
        writeSnapshot(bobSeesAlice, out / "bob-sees-alice.png", "bob");

        step("alice mutes and unmutes her microphone, then her camera");
        alice->publishAudio(false);
        require(bob->recorder()->waitFor("didMute", {"alice"}, timeout()), "bob sees alice's microphone muted");
        alice->publishAudio(true);
        // Muting and unmuting raise the same callback with the same argument, so the 2 is what
        // tells this wait from the one for the mute.
        require(bob->recorder()->waitFor("didMute", {"alice"}, timeout(), 2), "bob sees alice's microphone back");
        alice->publishVideo(false);
        require(bob->recorder()->waitFor("drawParticipant", {"alice", "true", "false"}, timeout()), "bob sees alice's camera off");
        alice->publishVideo(true);
        require(bob->recorder()->waitFor("drawParticipant", {"alice", "true", "true"}, timeout()), "bob sees alice's camera on");

        // Speaker and quality messages are pushed by calling the server object directly, with
        // fixed values, which works only when the server lives in this process.
        if (server_) {
            step("the server reports alice speaking and her connection quality");
            // The server's messages name a participant by sid, while the script knows only
            // identities, so the sid is taken from bob's view of the room.
            auto aliceAtBob = remoteNamed(*bob, "alice");
            require(aliceAtBob != nullptr, "bob knows alice");
            pelorix::SpeakerInfo speaker;
            speaker.set_sid(aliceAtBob->sid());
            speaker.set_level(0.6f);
            speaker.set_active(true);
            server_->announceSpeakers(options_.room, {speaker}, false);
            require(bob->recorder()->waitFor("didSpeaking", {"alice"}, timeout(), 20), "bob hears alice speak");
            pelorix::ConnectionQualityInfo quality;
            quality.set_participant_sid(aliceAtBob->sid());
            quality.set_quality(pelorix::GOOD);
            server_->announceConnectionQuality(options_.room, {quality});
            require(bob->recorder()->waitFor("qualityConnectionChanged", {"alice", "1"}, timeout()), "bob sees alice's quality");
        }

        step("bob pins alice; the app leaves the foreground (picture-in-picture) and comes back");
        showPictureInPicture(*bob, "alice", out / "bob-pip-alice.png");

        step("alice turns background blur on");
        alice->blur(true);
        // The condition never holds, so this is a plain pause of 1.5 seconds and its false result
        // is dropped.
        waitFor(1.5, [] { return false; });  // let blurred frames reach bob
        writeSnapshot(bobSeesAlice, out / "bob-sees-alice-blurred.png", "bob");
        alice->blur(false);

        step("alice shares her screen, then stops");
        alice->publishScreen(true);
        // Alice's camera already raised this callback for bob, awaited in showRemote, hence the 2
        // for the screen.
        require(bob->recorder()->waitFor("didRemoteVideoAvailable", {"alice"}, timeout(), 2), "bob receives alice's screen");
        auto aliceLocal = providerOf(*alice)->room()->localParticipant();
        require(aliceLocal != nullptr, "alice is in the room");
        // The publication is held on to because the same object is polled for its muted state
        // after sharing stops.
        auto screen = aliceLocal->getTrackPublication(sdk::Track::Source::screenShareVideo);
        require(screen != nullptr, "alice publishes her screen");
        // Alice's local publication and bob's remote one are separate objects; the sid is what
        // finds the matching one on bob's side.
        const std::string shared = screen->sid();
        // Switched off, the share stays published and is muted.
        alice->publishScreen(false);
        require(waitFor(timeout(), [&] { return screen->muted(); }), "alice's screen share stops");
        say("alice", "screen share " + shared + " stopped (muted)");
        require(waitFor(timeout(),
                        [&] {
                            // Participant and publication are looked up afresh on each poll, and a
                            // missing one counts as not there yet rather than as an error.
                            auto atBob = remoteNamed(*bob, "alice");
                            auto publication = atBob ? atBob->getTrackPublication(shared) : nullptr;
                            return publication && publication->muted();
                        }),
                "bob sees alice's screen share stop");
        say("bob", "alice's screen share " + shared + " is muted; her camera goes on");
        say("alice", std::string("cycleVideo: ") + (alice->cycleVideo() ? "true" : "false"));

        step("alice leaves, then bob");
        // Alice goes first while bob is still connected, since it is his recorder that has to see
        // her leave.
        alice->disconnect();
        require(bob->recorder()->waitFor("didParticipantAvailable", {"alice", "false"}, timeout()), "bob sees alice leave");
        bob->disconnect();
        for (auto* host : {alice.get(), bob.get()}) {
            require(host->recorder()->waitFor("didSessionDisconnected", {}, timeout(), 2), host->name() + " ends");
        }
        // Both hosts are destroyed before the queues are drained, so work that their destruction
        // queues gets a chance to finish before runHostDemo stops the server.
        alice.reset();
        bob.reset();
        DispatchQueue::waitUntilIdle(5);
    }

private:
    double timeout() const { return options_.stepTimeout; }
    void step(const std::string& text) { say("demo", text); }

    // registerCallModule must have run before this, because the host finds its provider by the
    // registered name.
    std::unique_ptr<ScriptedHost> makeHost(const std::string& name) {
        auto host = std::make_unique<ScriptedHost>(name, olvex::callmodule::kPelorixProviderRuntimeName);
        require(host->provider() != nullptr, "make the provider \"" + std::string(olvex::callmodule::kPelorixProviderRuntimeName) + "\"");
        // The name is captured by value because the echo outlives this function and runs for later
        // callbacks.
        host->recorder()->setEcho([name](const olvex::core::RecordingCallModuleDelegate::Call& call) {
            say(name, call.text() + (call.onMain ? "  [main]" : ""));
        });
        return host;
    }

    // Being connected is judged by the callback, not by connect's answer alone, so the host is in
    // the session when this returns.
    void join(ScriptedHost& host, const std::string& token) {
        step(host.name() + ": initSession, initPublisher(LOW), connectToSession");
        require(host.initSession(url_), host.name() + " initSession");
        host.initPublisher("LOW");
        require(host.connect(token), host.name() + " connectToSession");
        require(host.recorder()->waitFor("didSessionConnected", {}, timeout()), host.name() + " connects");
    }

    // Bob's host pins a participant and goes to the background: picture-in-picture starts, shows
    // that participant's video (a frame count and a snapshot of its layer) and stops when the app
    // is active again.
    void showPictureInPicture(ScriptedHost& host, const std::string& pinned, const std::filesystem::path& snapshot) {
        using State = olvex::callmodule::PiPViewRenderer::RenderingState;
        // Pinning comes before the app goes inactive, and the controller must exist by then. The
        // wait below covers the time until it is set up.
        host.pin(pinned);
        auto provider = providerOf(host);
        require(waitFor(timeout(), [&] { return provider->pipController() != nullptr; }),
                host.name() + " sets picture-in-picture up");
        auto layer = provider->pipView()->bufferDisplayLayer();
        require(layer != nullptr, host.name() + "'s picture-in-picture has a layer");
        // Only feeds the printed lines. A closed window does not fail the step; the renderer's
        // state and the layer's accepted frames decide.
        auto window = [&] {
            auto controller = provider->pipController();
            auto platformController = controller ? controller->pipController() : nullptr;
            return platformController && platformController->isPictureInPictureActive();
        };
        // The call names no host: going inactive concerns the application, which both hosts share.
        ScriptedHost::resignActive();
        require(waitFor(timeout(), [&] { return provider->pipView()->getState() == State::rendering; }),
                host.name() + "'s picture-in-picture starts");
        say(host.name(), std::string("picture-in-picture started, window ") + (window() ? "open" : "closed"));
        // Taken after rendering has begun, as the base for the counts below. With 40 frames
        // accepted so far, the next wait passes at 55.
        const size_t before = layer->acceptedCount();
        const auto started = std::chrono::steady_clock::now();
        require(waitFor(timeout(), [&] { return layer->acceptedCount() >= before + 15; }),
                host.name() + "'s picture-in-picture shows " + pinned);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        auto image = layer->snapshotImage();
        require(image != nullptr, host.name() + "'s picture-in-picture has a picture");
        std::string error;
        require(image->writePNG(snapshot.string(), &error), "write " + snapshot.string() + ": " + error);
        char rate[64];
        // The count is read again here and can exceed 15, since frames keep coming. A long name is
        // cut to fit the buffer, not written past it.
        std::snprintf(rate, sizeof rate, "%zu frames of %s in %.1f s, %dx%d", layer->acceptedCount() - before,
                      pinned.c_str(), seconds, static_cast<int>(image->size().width),
                      static_cast<int>(image->size().height));
        say(host.name(), std::string("picture-in-picture shows ") + rate + "; wrote " +
                             std::filesystem::absolute(snapshot).string());
        ScriptedHost::becomeActive();
        require(waitFor(timeout(), [&] { return provider->pipView()->getState() == State::stopped; }),
                host.name() + "'s picture-in-picture stops");
        const size_t shown = layer->acceptedCount();
        say(host.name(), std::string("picture-in-picture stopped, window ") + (window() ? "open" : "closed") + ", " +
                             std::to_string(shown - before) + " frames shown");
    }

    // The callback comes before attachVideo so that there is a video to attach. The view then
    // counts as showing it when more than half of the sampled pixels are lit.
    std::shared_ptr<platform::uikit::UIView> showRemote(ScriptedHost& host, const std::string& other) {
        require(host.recorder()->waitFor("didRemoteVideoAvailable", {other}, timeout()), host.name() + " receives " + other + "'s video");
        auto view = host.attachVideo(other, 0);
        require(view != nullptr, host.name() + " gets a view");
        require(waitFor(timeout(), [&] { return coverage(view) > 0.5; }), host.name() + "'s view shows " + other);
        return view;
    }

    static std::shared_ptr<sdk::RemoteParticipant> remoteNamed(const ScriptedHost& host, const std::string& identity) {
        auto room = providerOf(host)->room();
        if (!room) return nullptr;
        // The participants are keyed by sid, so an identity has to be searched for. Having no room
        // and finding no match both give null.
        for (const auto& [sid, participant] : room->remoteParticipants()) {
            if (participant->identity() == identity) return participant;
        }
        return nullptr;
    }

    const HostDemoOptions& options_;
    std::string url_;
    std::string tokens_[2];
    devserver::DevServer* server_;
};

}  // namespace

int runHostDemo(const HostDemoOptions& options) {
    try {
        std::unique_ptr<devserver::DevServer> server;
        std::string url = options.url, aliceToken = options.aliceToken, bobToken = options.bobToken;
        // With no URL given, any tokens in the options are replaced by ones the new server issues
        // for the same room.
        if (url.empty()) {
            devserver::DevServerSettings settings;
            settings.keepHistory = false;  // a staying demo runs on
            settings.tokenSecret = options.secret.empty() ? freshSecret() : options.secret;
            server = std::make_unique<devserver::DevServer>(settings);
            server->start();
            url = server->url();
            aliceToken = server->tokens().issue("alice", "alice", options.room);
            bobToken = server->tokens().issue("bob", "bob", options.room);
            say("devserver", "listening on " + url);
        } else if (aliceToken.empty() || bobToken.empty()) {
            throw StepFailed("a server URL needs a token for alice and one for bob");
        }
        // Must come before HostCall, whose hosts create their providers by the name registered
        // here.
        olvex::callmodule::registerCallModule(sessionOptions(server != nullptr));
        // The temporary lives until run returns, so the options and the server outlast it.
        HostCall(options, url, aliceToken, bobToken, server.get()).run();
        // Reached only when all steps passed. After a failure the server is instead destroyed
        // during unwinding, before the message is printed.
        if (server) server->stop();
        say("demo", "done");
        return 0;
    } catch (const std::exception& e) {
        say("demo", std::string("failed: ") + e.what());
        return 1;
    }
}

}  // namespace pelorix::demo
