// The demo's broadcast extension as a process: started by the broadcast picker's launcher, feeding
// an app socket in this process, and ended by the app's close, a signal, or the app going away.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastServerSocketConnection.h"
#include "Pelorix/Broadcast/BroadcastTestSupport.h"
#include "Pelorix/Broadcast/SocketConnectionFrameReader.h"
#include "Pelorix/Extensions/BroadcastPicker.h"
#include "demo/broadcast/BroadcastExtensionHost.h"
#include "e2e/demo/BroadcastExtensionTestSupport.h"
#include "platform/foundation/Bundle.h"
#include "platform/replaykit/RPSystemBroadcastPickerView.h"
#include "support/EventLog.h"

extern char** environ;

namespace pelorix::demo {
namespace {

using testing::FrameSink;
using testing::ScopedRuntimeDirectory;

constexpr double kWaitSeconds = 20;

// Every end the launcher reports, in order.
class EndRecorder {
public:
    BroadcastExtensionLauncher::DidEnd callback() {
        return [this](const ExtensionExit& exit) { log_.record(exit); };
    }
    std::vector<ExtensionExit> ends() const { return log_.events(); }

private:
    pelorix::testing::EventLog<ExtensionExit> log_;
};

class BroadcastExtensionLauncherTest : public ::testing::Test {
protected:
    void TearDown() override {
        uninstallBroadcastExtensionLauncher();
        if (reader) reader->stopCapture();
        platform::foundation::Bundle::main().setInfoDictionaryValue(sdk::BroadcastFrameStream::appGroupIdentifierKey,
                                                                   std::nullopt);
        platform::foundation::Bundle::main().setInfoDictionaryValue("RTCScreenSharingExtension", std::nullopt);
    }

    // The app's end: the socket server of the demo's app group and a frame reader into `sink`.
    void listen() {
        auto path = sdk::BroadcastFrameStream::socketPath(kBroadcastAppGroupIdentifier);
        ASSERT_TRUE(path);
        reader = std::make_shared<sdk::SocketConnectionFrameReader>();
        reader->setDidCapture([this](const auto& buffer, auto rotation) { sink.add(buffer, rotation); });
        reader->startCapture(sdk::BroadcastServerSocketConnection::create(*path, reader));
    }

    ScopedRuntimeDirectory runtime;
    FrameSink sink;
    std::shared_ptr<sdk::SocketConnectionFrameReader> reader;
};

TEST_F(BroadcastExtensionLauncherTest, OnlyAKnownExtensionIsStartedAndOnlyFromTheLaunchersDirectory) {
    BroadcastExtensionLauncher launcher(testing::broadcastExtensionDirectory());
    // Identifiers select among known extensions; no text is ever taken as a file name or path.
    for (const std::optional<std::string>& identifier :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("com.other.extension"),
          std::optional<std::string>(kBroadcastExtensionExecutable),
          std::optional<std::string>("../demo/" + kBroadcastExtensionExecutable),
          std::optional<std::string>(testing::broadcastExtensionDirectory() + "/" + kBroadcastExtensionExecutable),
          std::optional<std::string>(kBroadcastExtensionIdentifier + " ")}) {
        EXPECT_FALSE(launcher.launch(identifier)) << identifier.value_or("(none)");
    }
    EXPECT_EQ(launcher.launchCount(), 0);
    EXPECT_FALSE(launcher.isRunning());

    // A directory without the executable starts nothing.
    BroadcastExtensionLauncher elsewhere(runtime.path());
    EXPECT_FALSE(elsewhere.launch(kBroadcastExtensionIdentifier));
    EXPECT_EQ(elsewhere.launchCount(), 0);
    EXPECT_FALSE(elsewhere.stop());
}

TEST_F(BroadcastExtensionLauncherTest, ThePickersLauncherStartsOneExtensionWhoseFramesReachTheAppSocket) {
    EndRecorder ends;
    auto launcher = installBroadcastExtensionLauncher({}, testing::broadcastExtensionDirectory());
    launcher->setDidEnd(ends.callback());
    auto& bundle = platform::foundation::Bundle::main();
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("RTCAppGroupIdentifier"), kBroadcastAppGroupIdentifier);
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("RTCScreenSharingExtension"), kBroadcastExtensionIdentifier);
    listen();

    sdk::showBroadcastPicker(kBroadcastExtensionIdentifier, false);
    ASSERT_TRUE(launcher->isRunning());
    // While it runs, another pick starts no second one.
    sdk::showBroadcastPicker(kBroadcastExtensionIdentifier, false);
    EXPECT_EQ(launcher->launchCount(), 1);

    // Frames of the synthetic screen (720 x 1280, upright) arrive decoded from the other process.
    auto frames = sink.waitForFrames(5, kWaitSeconds);
    ASSERT_GE(frames.size(), 5u);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.width, 720);
        EXPECT_EQ(frame.height, 1280);
        EXPECT_EQ(frame.rotation, platform::webrtc::RTCVideoRotation::rotation0);
        // A grey checkerboard with an orange figure: more red than blue on average.
        EXPECT_GT(frame.meanBGR[2], frame.meanBGR[0] + 5);
    }

    // The app closes its end: the broadcast finishes and the process exits on its own, cleanly.
    reader->stopCapture();
    auto exit = launcher->waitForExit(kWaitSeconds);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 0);
    EXPECT_FALSE(launcher->isRunning());
    EXPECT_EQ(ends.ends(), std::vector<ExtensionExit>{*exit});

    // Removed, the hook starts nothing.
    uninstallBroadcastExtensionLauncher();
    sdk::showBroadcastPicker(kBroadcastExtensionIdentifier, false);
    EXPECT_EQ(launcher->launchCount(), 1);
}

TEST_F(BroadcastExtensionLauncherTest, StopEndsTheExtensionWithItsSignalHandlingAndAKilledOneIsReported) {
    EndRecorder ends;
    BroadcastExtensionLauncher launcher(testing::broadcastExtensionDirectory());
    launcher.setDidEnd(ends.callback());

    // Stopped while it waits for an app that never listens: SIGTERM, taken as a clean stop. The
    // grace covers a loaded machine, on which starting and ending the process can take seconds.
    ASSERT_TRUE(launcher.launch(kBroadcastExtensionIdentifier));
    auto first = launcher.pid();
    ASSERT_TRUE(first);
    EXPECT_TRUE(launcher.stop(kWaitSeconds));
    auto exit = launcher.waitForExit(0);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExtensionExit{*first, false, 0}));
    EXPECT_FALSE(launcher.stop());  // nothing left to stop

    // A second one may start once the first has ended; killed, it is reported as such.
    ASSERT_TRUE(launcher.launch(kBroadcastExtensionIdentifier));
    auto second = launcher.pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    ASSERT_EQ(::kill(*second, SIGKILL), 0);
    exit = launcher.waitForExit(kWaitSeconds);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ExtensionExit{*second, true, SIGKILL}));
    EXPECT_EQ(ends.ends(), (std::vector<ExtensionExit>{{*first, false, 0}, {*second, true, SIGKILL}}));
    EXPECT_EQ(launcher.launchCount(), 2);
}

// The extension ends when the app goes away, however it goes: its lifeline's write end is held only
// by the app, so the kernel closes it with the app. Here the "app" closes it by hand.
TEST_F(BroadcastExtensionLauncherTest, TheExtensionEndsWhenItsLifelineEnds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[0], 5);
    const std::string path = testing::broadcastExtensionDirectory() + "/" + kBroadcastExtensionExecutable;
    std::string arg0 = kBroadcastExtensionExecutable, flag = "--lifeline-fd", value = "5";
    char* argv[] = {arg0.data(), flag.data(), value.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);

    // It stays up while the lifeline holds (it waits for the app's socket meanwhile).
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    auto reaped = std::async(std::launch::async, [pid] {
        int result = 0;
        ::waitpid(pid, &result, 0);
        return result;
    });
    ::close(ends[1]);
    const bool ended = reaped.wait_for(std::chrono::seconds(static_cast<int>(kWaitSeconds))) == std::future_status::ready;
    if (!ended) ::kill(pid, SIGKILL);
    status = reaped.get();
    ASSERT_TRUE(ended) << "the extension outlived its lifeline";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BroadcastExtensionLauncherTest, BadArgumentsAreRefusedWithUsageStatus) {
    const std::string path = testing::broadcastExtensionDirectory() + "/" + kBroadcastExtensionExecutable;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--lifeline-fd"}, {"--lifeline-fd", "-1"}, {"--lifeline-fd", "3x"},
          {"--lifeline-fd", "3", "--lifeline-fd", "4"}, {"/etc/passwd"}}) {
        std::vector<std::string> all{kBroadcastExtensionExecutable};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << args.front();
    }
}

}  // namespace
}  // namespace pelorix::demo
