#pragma once
// What the platform does for the demo when the user picks its broadcast upload extension in the
// broadcast picker: it starts the extension's own process, watches it, and stops it.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelorix::demo {

// The app group that the demo app and its extension share ("RTCAppGroupIdentifier" in both).
inline const std::string kBroadcastAppGroupIdentifier = "group.pelorix.demo";
// The bundle identifier of the demo's broadcast extension ("RTCScreenSharingExtension" of the app).
inline const std::string kBroadcastExtensionIdentifier = "pelorix.demo.broadcast-extension";
// The extension's executable, next to the app's.
inline const std::string kBroadcastExtensionExecutable = "pelorix-broadcast-extension";
// The descriptor on which the extension finds the read end of its lifeline: a pipe whose write end
// only the app holds, so the extension sees the end of the pipe when the app goes away, however it
// goes.
inline constexpr int kBroadcastExtensionLifelineDescriptor = 3;

// How an extension process ended.
struct ExtensionExit {
    pid_t pid = 0;
    // Killed by a signal (`code` is its number) rather than exited (`code` is its status).
    bool signalled = false;
    int code = 0;
    bool operator==(const ExtensionExit&) const = default;
    std::string description() const;
};

// Starts at most one extension process at a time and reaps it. The identifier of a pick only
// selects among the extensions the launcher knows (a fixed table of identifier -> executable
// name); the executable is always taken from the directory given at creation, and is started
// directly (posix_spawn, no shell) with fixed arguments, the app's environment, default signal
// handling and no descriptors of the app but the lifeline.
//
// Threads: every method may be called from any thread. The end callback runs on the watcher
// thread of the process that ended, once per process; waitForExit() answers once it has returned
// (so the callback must not wait for the exit itself).
class BroadcastExtensionLauncher {
public:
    using DidEnd = std::function<void(const ExtensionExit& exit)>;

    // `executableDirectory` holds the extension executables (the app's own directory in the demo).
    explicit BroadcastExtensionLauncher(std::string executableDirectory);
    // Stops a running extension (as stop() does) and waits for its watcher.
    ~BroadcastExtensionLauncher();
    BroadcastExtensionLauncher(const BroadcastExtensionLauncher&) = delete;
    BroadcastExtensionLauncher& operator=(const BroadcastExtensionLauncher&) = delete;

    // Starts the extension that `extensionIdentifier` names. False, after a log line, for no or an
    // unknown identifier, while an extension runs, or when the executable cannot be started.
    bool launch(const std::optional<std::string>& extensionIdentifier);
    // Ends the running extension: SIGTERM, then after `graceSeconds` (by default the stop grace)
    // SIGKILL; returns once it has been reaped and its end reported. False when none was running.
    bool stop(std::optional<double> graceSeconds = std::nullopt);

    // Asks the extension of launch number `launch` (see runningLaunch()), if it still runs, to
    // stop: SIGTERM now, SIGKILL after `graceSeconds` (by default the stop grace) unless it has
    // ended. Does not wait. False when that extension is not running (another one may be).
    bool terminate(int launch, std::optional<double> graceSeconds = std::nullopt);

    // How long a stop with no grace of its own lets the extension end by itself before it is
    // killed: 5 s unless set. An extension that takes longer to wind down (a slow or heavily loaded
    // machine) is reported killed rather than stopped.
    void setStopGraceSeconds(double seconds);

    bool isRunning() const;
    // The number of the running extension's launch (1 for the first), or nothing.
    std::optional<int> runningLaunch() const;
    // The running extension's process id.
    std::optional<pid_t> pid() const;
    // Waits up to `seconds` for the latest extension to end and its end to be reported; how it
    // ended, or nothing while it runs (or when none was started).
    std::optional<ExtensionExit> waitForExit(double seconds) const;
    // How many extensions were started.
    int launchCount() const;

    void setDidEnd(DidEnd callback);
    const std::string& executableDirectory() const { return directory_; }

    // The directory of the running executable (from /proc/self/exe); empty when it is unknown.
    static std::string runningExecutableDirectory();
    // The executable of a known extension, or nothing.
    static std::optional<std::string> executableName(const std::string& extensionIdentifier);

private:
    // One started process, shared with its watcher thread.
    struct Child {
        pid_t pid = 0;
        int launch = 0;
        int lifeline = -1;  // the app's write end; closed once the process has ended
        mutable std::mutex mutex;
        mutable std::condition_variable ended;
        std::optional<ExtensionExit> exit;
        bool reported = false;  // the end callback has returned
    };
    // The end callback, shared with the watcher threads (which may outlive a launch but not the launcher).
    struct Hooks {
        std::mutex mutex;
        DidEnd didEnd;
    };

    static void watch(std::shared_ptr<Child> child, std::shared_ptr<Hooks> hooks);
    std::optional<pid_t> spawn(const std::string& path, int lifelineRead) const;
    bool isRunningLocked() const;  // mutex_ held

    const std::string directory_;
    const std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<Child> child_;
    std::thread watcher_;
    int launches_ = 0;
    double stopGrace_ = 5;
};

}  // namespace pelorix::demo
