// pelorix-broadcast-extension: the demo's broadcast upload extension, as the process the platform
// runs when the user picks it in the broadcast picker. It runs the room client's sample handler
// (sample handler -> uploader -> upload socket client) over a synthetic screen (the screen
// recorder's moving scene, 720 x 1280 at 15 frames per second), connecting to the socket in the
// app group's container of the user's runtime directory. It ends when the app closes the
// connection (the broadcast finishes with "Screen sharing stopped"), when the app goes away (its
// lifeline pipe ends), or on SIGTERM, SIGINT or SIGHUP.
//
// Usage: pelorix-broadcast-extension [--lifeline-fd N]
// Exit status: 0 when the broadcast ended as above, 1 when it ended with another error or could
// not start, 2 for a bad argument.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/Uploader/PXSampleHandler.h"
#include "demo/broadcast/BroadcastExtensionLauncher.h"
#include "platform/foundation/Bundle.h"
#include "platform/logging/Logging.h"
#include "platform/replaykit/RPScreenRecorder.h"

namespace {

using platform::replaykit::RPSampleBufferType;
using platform::replaykit::RPScreenRecorder;

constexpr int64_t kScreenSharingStoppedCode = 10001;
// How often the main loop looks at the broadcast when nothing else wakes it.
constexpr int kPollMilliseconds = 50;

void say(const std::string& text) {
    std::printf("[broadcast extension %d] %s\n", static_cast<int>(::getpid()), text.c_str());
    std::fflush(stdout);
}

struct Arguments {
    std::optional<int> lifeline;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--lifeline-fd" || i + 1 >= argc || args.lifeline) return std::nullopt;
        const std::string value = argv[++i];
        int fd = -1;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
        if (error != std::errc() || end != value.data() + value.size() || fd < 0) return std::nullopt;
        args.lifeline = fd;
    }
    return args;
}

// Blocks the stop signals in every thread (called before any thread starts) and gives a
// descriptor that reads them.
int stopSignalDescriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The socket reports a closed peer as an error; the signal would end the process.
    ::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

std::exception_ptr waitFor(const std::function<void(RPScreenRecorder::Completion)>& step) {
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto result = done->get_future();
    step([done](std::exception_ptr error) { done->set_value(error); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return std::make_exception_ptr(std::runtime_error("the screen recorder did not answer"));
    }
    return result.get();
}

// Runs until the broadcast finishes, a stop signal comes or the lifeline ends; what ended it.
std::string runBroadcast(int signals, std::optional<int> lifeline,
                         const std::shared_ptr<pelorix::sdk::PXSampleHandler>& handler, bool& failed) {
    const auto context = handler->broadcastContext();
    while (true) {
        if (auto error = context->finishedError()) {
            failed = error->code != kScreenSharingStoppedCode;
            return "the broadcast finished: " + error->localizedDescription();
        }
        pollfd fds[2] = {{signals, POLLIN, 0}, {lifeline.value_or(-1), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kPollMilliseconds);
        if (ready < 0 && errno != EINTR) {
            failed = true;
            return "poll failed";
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return std::string("stopped by signal ") + std::to_string(info.ssi_signo);
            }
        }
        // The app never writes to the lifeline: readable or hung up means its end is gone.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return "the app went away";
        if (fds[1].revents & POLLNVAL) {
            failed = true;
            return "the lifeline descriptor is not open";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int signals = stopSignalDescriptor();
    auto args = parseArguments(argc, argv);
    if (!args) {
        std::fprintf(stderr, "usage: pelorix-broadcast-extension [--lifeline-fd N]\n");
        return 2;
    }
    if (signals < 0) {
        std::perror("signalfd");
        return 1;
    }
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
        return platform::logging::StreamLogHandler::standardOutput(label, platform::logging::Level::warning);
    });

    // The extension's own Info.plist names the app group it shares with the app.
    platform::foundation::Bundle::main().setInfoDictionaryValue(
        pelorix::sdk::BroadcastFrameStream::appGroupIdentifierKey, pelorix::demo::kBroadcastAppGroupIdentifier);
    auto handler = std::make_shared<pelorix::sdk::PXSampleHandler>();
    if (handler->socketFilePath().empty()) {
        say("no socket path for the app group \"" + pelorix::demo::kBroadcastAppGroupIdentifier + "\"");
        return 1;
    }
    say("started; connecting to " + handler->socketFilePath());
    handler->broadcastStarted(std::nullopt);

    auto& recorder = RPScreenRecorder::shared();
    recorder.setScreen({720, 1280, platform::media::kCVPixelFormatType_32BGRA, 15, 1});
    std::weak_ptr<pelorix::sdk::PXSampleHandler> weakHandler = handler;
    auto startError = waitFor([&](RPScreenRecorder::Completion done) {
        recorder.startCapture(
            [weakHandler](const std::shared_ptr<platform::media::CMSampleBuffer>& sample, RPSampleBufferType type,
                          std::exception_ptr) {
                if (auto live = weakHandler.lock()) live->processSampleBuffer(sample, type);
            },
            std::move(done));
    });

    bool failed = false;
    std::string reason;
    if (startError) {
        failed = true;
        reason = "the screen recorder did not start";
    } else {
        reason = runBroadcast(signals, args->lifeline, handler, failed);
    }
    waitFor([&](RPScreenRecorder::Completion done) { recorder.stopCapture(std::move(done)); });
    handler->broadcastFinished();
    say("ended: " + reason);
    ::close(signals);
    return failed ? 1 : 0;
}
