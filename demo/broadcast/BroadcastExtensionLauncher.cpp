/*
 * Runs the extension as a child process and has one watcher thread per launch wait for its end.
 * launch() creates the lifeline pipe, spawns the process and hands a shared Child to the watcher,
 * which records the exit, reaps the process, calls the end callback and then marks the end as
 * reported. stop(), terminate() and waitForExit() work on the same Child. `mutex_` guards the
 * launcher's own fields and each Child has its own mutex; where both are held, `mutex_` is taken
 * first.
 */
#include "demo/broadcast/BroadcastExtensionLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "Pelorix/Broadcast/BroadcastLog.h"
#include "platform/dispatch/DispatchQueue.h"

extern char** environ;

namespace pelorix::demo {

using sdk::broadcastLog;
using sdk::LogLevel;

namespace {

// The app's descriptors the extension may keep: standard input, output and error, and the lifeline.
constexpr int kFirstClosedDescriptor = kBroadcastExtensionLifelineDescriptor + 1;

std::string errnoText(int error) { return std::strerror(error); }

// Call it without `mutex_` held: the thread being joined may be inside the end callback, which may
// call the launcher's methods.
void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    // A watcher whose end callback dropped the launcher cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

// For example "process 412 killed by signal 9" or "process 412 exited with status 0".
std::string ExtensionExit::description() const {
    return "process " + std::to_string(pid) + (signalled ? " killed by signal " : " exited with status ") +
           std::to_string(code);
}

BroadcastExtensionLauncher::BroadcastExtensionLauncher(std::string executableDirectory)
    : directory_(std::move(executableDirectory)) {}

BroadcastExtensionLauncher::~BroadcastExtensionLauncher() {
    // When the end callback itself drops the launcher, the exit is already recorded, so stop()
    // returns false at once instead of waiting for a callback that cannot return.
    stop();
    std::thread watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
    }
    joinOrDetach(watcher);
}

std::optional<std::string> BroadcastExtensionLauncher::executableName(const std::string& extensionIdentifier) {
    static const std::map<std::string, std::string> known{
        {kBroadcastExtensionIdentifier, kBroadcastExtensionExecutable},
    };
    auto it = known.find(extensionIdentifier);
    if (it == known.end()) return std::nullopt;
    return it->second;
}

std::string BroadcastExtensionLauncher::runningExecutableDirectory() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // The empty result makes launch() refuse with a log line rather than look for the executable
    // under "/".
    if (error) return {};
    return path.parent_path().string();
}

bool BroadcastExtensionLauncher::launch(const std::optional<std::string>& extensionIdentifier) {
    if (!extensionIdentifier) {
        broadcastLog("broadcast picker: no extension picked", LogLevel::warning);
        return false;
    }
    auto name = executableName(*extensionIdentifier);
    if (!name) {
        broadcastLog("broadcast picker: unknown extension \"" + *extensionIdentifier + "\"", LogLevel::warning);
        return false;
    }
    if (directory_.empty()) {
        broadcastLog("broadcast picker: no directory for the extension executables", LogLevel::error);
        return false;
    }
    const std::string path = directory_ + "/" + *name;

    // The previous process's watcher has finished (or is finishing) once that process has ended.
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        if (isRunningLocked()) {
            broadcastLog("broadcast picker: the extension is already running", LogLevel::warning);
            return false;
        }
        // Taken out under the lock, so that only one caller gets to join the old watcher.
        previous = std::move(watcher_);
    }
    joinOrDetach(previous);

    std::lock_guard lock(mutex_);
    // The lock was released during the join, so another thread may have launched meanwhile. A
    // joinable `watcher_` counts even if that process has already ended, because assigning over a
    // joinable std::thread terminates the program.
    if (isRunningLocked() || watcher_.joinable()) {
        broadcastLog("broadcast picker: the extension is already running", LogLevel::warning);
        return false;
    }
    int ends[2];
    // Close-on-exec keeps the write end out of programs the app starts; a copy held there would
    // keep the pipe open after the app has gone.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        broadcastLog("broadcast picker: no lifeline pipe: " + errnoText(errno), LogLevel::error);
        return false;
    }
    auto pid = spawn(path, ends[0]);
    ::close(ends[0]);
    if (!pid) {
        ::close(ends[1]);
        return false;
    }
    auto child = std::make_shared<Child>();
    child->pid = *pid;
    // Counted only after a successful spawn, so a failed attempt uses up no launch number.
    child->launch = ++launches_;
    child->lifeline = ends[1];
    child_ = child;
    // The watcher gets shared pointers and not `this`, so it can finish even when it was detached
    // from a launcher that is being destroyed.
    watcher_ = std::thread(&BroadcastExtensionLauncher::watch, child, hooks_);
    broadcastLog("broadcast extension started, process " + std::to_string(*pid), LogLevel::info);
    return true;
}

std::optional<pid_t> BroadcastExtensionLauncher::spawn(const std::string& path, int lifelineRead) const {
    if (::access(path.c_str(), X_OK) != 0) {
        broadcastLog("broadcast picker: cannot run " + path + ": " + errnoText(errno), LogLevel::error);
        return std::nullopt;
    }
    // dup2 onto a descriptor that is already the source would keep its close-on-exec flag.
    const int source = ::fcntl(lifelineRead, F_DUPFD_CLOEXEC, kFirstClosedDescriptor);
    // The duplicate is numbered above the lifeline descriptor, so at least 4, and the dup2 onto 3
    // is a real copy that stays open across the exec.
    if (source < 0) {
        broadcastLog("broadcast picker: no lifeline descriptor: " + errnoText(errno), LogLevel::error);
        return std::nullopt;
    }

    // The file actions run in the child in the order they are added: the lifeline must be copied
    // to its place before everything above it, the duplicate included, is closed.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, source, kBroadcastExtensionLifelineDescriptor);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kFirstClosedDescriptor);
    // The calling thread may block or ignore signals; the extension starts with the default
    // actions and with only its stop signals blocked, so that a stop sent before it has set up
    // its handling waits for it instead of killing it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
    // Ignored signals stay ignored across an exec, so these are reset to their defaults. SIGPIPE
    // is reset too but not blocked.
    sigset_t defaults = stopSignals;
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &stopSignals);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string descriptor = std::to_string(kBroadcastExtensionLifelineDescriptor);
    std::string arg0 = kBroadcastExtensionExecutable;
    std::string flag = "--lifeline-fd";
    std::string value = descriptor;
    // posix_spawn takes pointers to mutable characters, so the arguments live in local strings
    // that outlast the call.
    char* argv[] = {arg0.data(), flag.data(), value.data(), nullptr};
    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(source);
    // posix_spawn returns the error number instead of setting errno.
    if (result != 0) {
        broadcastLog("broadcast picker: cannot start " + path + ": " + errnoText(result), LogLevel::error);
        return std::nullopt;
    }
    return pid;
}

// On the watcher thread: waits for the process to end without reaping it, so that no signal of
// stop() can reach another process that reuses the id, then records the end and reaps it.
void BroadcastExtensionLauncher::watch(std::shared_ptr<Child> child, std::shared_ptr<Hooks> hooks) {
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    // Stands if waitid fails: the end is then reported as "exited with status -1".
    ExtensionExit exit{child->pid, false, -1};
    if (result == 0) {
        // A core dump is also a death by signal. `si_status` holds the signal number in both of
        // these cases and the exit status otherwise, so a SIGKILL gives signalled with code 9.
        exit.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        exit.code = info.si_status;
    }
    {
        // Recording and reaping share one hold of the lock. stop() and terminate() check `exit`
        // and send their signals under the same lock, so they either see the end or signal a
        // process that is not yet reaped.
        std::lock_guard lock(child->mutex);
        child->exit = exit;
        if (child->lifeline >= 0) ::close(std::exchange(child->lifeline, -1));
        ::waitpid(child->pid, nullptr, 0);
    }
    child->ended.notify_all();
    broadcastLog("broadcast extension ended: " + exit.description(), LogLevel::info);
    DidEnd didEnd;
    {
        // Copied out so that the callback runs with no lock held and may itself call setDidEnd()
        // or launch().
        std::lock_guard lock(hooks->mutex);
        didEnd = hooks->didEnd;
    }
    if (didEnd) didEnd(exit);
    {
        // Set only after the callback has returned; the second notification wakes stop() and
        // waitForExit(), which wait for this flag, while the first ends the grace wait in stop().
        std::lock_guard lock(child->mutex);
        child->reported = true;
    }
    child->ended.notify_all();
}

// Waits twice on the child: up to the grace period for the exit, then without limit for the
// report. Both waits release the child's mutex, which the watcher needs to record the end. It
// returns false for a process that has ended even if its callback is still running.
bool BroadcastExtensionLauncher::stop(std::optional<double> graceSeconds) {
    std::shared_ptr<Child> child;
    double grace;
    {
        // Held only to copy the fields, so the other methods stay usable from other threads, and
        // from the end callback, during the wait.
        std::lock_guard lock(mutex_);
        child = child_;
        grace = graceSeconds.value_or(stopGrace_);
    }
    if (!child) return false;
    std::unique_lock lock(child->mutex);
    if (child->exit) return false;
    ::kill(child->pid, SIGTERM);
    if (!child->ended.wait_for(lock, std::chrono::duration<double>(grace), [&] { return child->exit.has_value(); })) {
        broadcastLog("broadcast extension did not stop in time; killing it", LogLevel::warning);
        ::kill(child->pid, SIGKILL);
    }
    child->ended.wait(lock, [&] { return child->reported; });
    return true;
}

bool BroadcastExtensionLauncher::terminate(int launch, std::optional<double> graceSeconds) {
    std::shared_ptr<Child> child;
    double grace;
    {
        std::lock_guard lock(mutex_);
        child = child_;
        grace = graceSeconds.value_or(stopGrace_);
    }
    // A launch number stays unique where a process id may be reused: with launch 2 running,
    // terminate(1) stops here.
    if (!child || child->launch != launch) return false;
    {
        std::lock_guard lock(child->mutex);
        if (child->exit) return false;
        ::kill(child->pid, SIGTERM);
    }
    // The watcher reaps it; until then its id is not reused, so the late signal reaches no other.
    platform::dispatch::DispatchQueue::global()->asyncAfter(grace, [child] {
        // The block owns the Child, so it works even after the launcher is gone, and it checks
        // again because the process has usually had time to end by itself.
        std::lock_guard lock(child->mutex);
        if (child->exit) return;
        broadcastLog("broadcast extension did not stop in time; killing it", LogLevel::warning);
        ::kill(child->pid, SIGKILL);
    });
    return true;
}

std::optional<int> BroadcastExtensionLauncher::runningLaunch() const {
    std::lock_guard lock(mutex_);
    if (!isRunningLocked()) return std::nullopt;
    return child_->launch;
}

bool BroadcastExtensionLauncher::isRunningLocked() const {
    if (!child_) return false;
    std::lock_guard lock(child_->mutex);
    // Turns false as soon as the exit is recorded, before the callback has run, so the callback
    // can already launch the next extension.
    return !child_->exit.has_value();
}

bool BroadcastExtensionLauncher::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunningLocked();
}

std::optional<pid_t> BroadcastExtensionLauncher::pid() const {
    std::lock_guard lock(mutex_);
    if (!isRunningLocked()) return std::nullopt;
    return child_->pid;
}

// Stays with the child that was latest at the call, even if another is launched during the wait.
// It returns nothing on a timeout, also when the process has ended but its callback has not yet
// returned.
std::optional<ExtensionExit> BroadcastExtensionLauncher::waitForExit(double seconds) const {
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(mutex_);
        child = child_;
    }
    if (!child) return std::nullopt;
    std::unique_lock lock(child->mutex);
    if (!child->ended.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return child->reported; })) {
        return std::nullopt;
    }
    return child->exit;
}

int BroadcastExtensionLauncher::launchCount() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

void BroadcastExtensionLauncher::setStopGraceSeconds(double seconds) {
    std::lock_guard lock(mutex_);
    // A stop already under way keeps the grace it copied at its start.
    stopGrace_ = seconds;
}

void BroadcastExtensionLauncher::setDidEnd(DidEnd callback) {
    std::lock_guard lock(hooks_->mutex);
    // The watcher reads the callback when the process ends, so one set during a run still applies
    // to that run.
    hooks_->didEnd = std::move(callback);
}

}  // namespace pelorix::demo
