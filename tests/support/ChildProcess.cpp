/*
 * Runs a program with its standard output and error on pipes and lets a test wait for its lines or
 * its end. The constructor spawns the child and starts three threads: a reader per pipe, which
 * cuts the bytes into lines, and a waiter, which reaps the child and stores its exit code. They
 * publish under mutex_ and notify changed_, on which waitForLine and waitForExit sleep with a time
 * limit. closeOutput reaches the output reader through a separate pipe, because that reader may be
 * blocked in poll.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pelorix::testing {

namespace {

// Resetting to -1 lets the destructor call this again for a descriptor its reader has already
// closed.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment) {
    if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
    name_ = argv[0];
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 actions below give
    // it copies as 1 and 2 without that flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("ChildProcess: pipe failed");
    }

    std::vector<std::string> env;
    // Inherited entries whose key is overridden are dropped, so the child sees one value for it:
    // with PATH in `environment`, the inherited PATH is skipped and the new one appended below.
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto key = entry.substr(0, entry.find('='));
        if (!environment.count(key)) env.push_back(entry);
    }
    for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
    std::vector<char*> argvPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    // Taken only once env is complete, since growing the vector moves the strings and would leave
    // earlier pointers dangling.
    std::vector<char*> envPointers;
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child starts with default signal handling and nothing blocked, whatever the test runner has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program. It returns the
    // error number instead of setting errno, which is why strerror gets `result`.
    const int result =
        posix_spawn(&pid_, argvPointers[0], &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (result != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("ChildProcess: cannot start " + name_ + ": " + std::strerror(result));
    }
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    int stopPipe[2];
    // Without this pipe stopRead and stopWrite stay -1: reading still works, but closeOutput()
    // does nothing.
    if (::pipe2(stopPipe, O_CLOEXEC) == 0) {
        out_.stopRead = stopPipe[0];
        out_.stopWrite = stopPipe[1];
    }
    out_.reader = std::thread([this] { read(out_); });
    err_.reader = std::thread([this] { read(err_); });
    waiter_ = std::thread([this] {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        std::lock_guard lock(mutex_);
        // A child ended by SIGKILL (9) gives 128 + 9 = 137; -1 stands for a waitpid that failed.
        exitCode_ = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        changed_.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    {
        std::lock_guard lock(mutex_);
        if (!exitCode_) ::kill(pid_, SIGKILL);
    }
    waiter_.join();
    out_.reader.join();
    err_.reader.join();
    closeFd(out_.fd);
    closeFd(err_.fd);
    closeFd(out_.stopRead);
    closeFd(out_.stopWrite);
}

void ChildProcess::read(Stream& stream) {
    char buffer[4096];
    while (true) {
        // The stop entry is polled only for a stream that has a stop pipe, which err_ never has;
        // otherwise its revents keeps the initial 0. A stop byte wins over output that is ready at
        // the same time.
        pollfd fds[2] = {{stream.fd, POLLIN, 0}, {stream.stopRead, POLLIN, 0}};
        if (::poll(fds, stream.stopRead >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
        } else if (fds[1].revents & POLLIN) {
            // closeOutput(): this end of the pipe goes away with what is still unread in it.
            std::lock_guard lock(mutex_);
            closeFd(stream.fd);
            stream.partial.clear();
            stream.ended = true;
            changed_.notify_all();
            return;
        }
        ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            // A last line without a newline still counts as a line.
            if (!stream.partial.empty()) stream.lines.push_back(std::move(stream.partial));
            stream.partial.clear();
            stream.ended = true;
            changed_.notify_all();
            return;
        }
        stream.partial.append(buffer, static_cast<size_t>(n));
        size_t newline;
        // One read can complete several lines or none: "ab\ncd" adds "ab" to lines and keeps "cd"
        // in partial until more bytes or the end arrive.
        while ((newline = stream.partial.find('\n')) != std::string::npos) {
            stream.lines.push_back(stream.partial.substr(0, newline));
            stream.partial.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                     double seconds, size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Kept across wake-ups, so each line is passed to `matches` at most once per call. `matches`
    // runs with mutex_ held and must not call this object's locking methods.
    size_t checked = from;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        for (; checked < out_.lines.size(); ++checked) {
            if (matches(out_.lines[checked])) {
                found = out_.lines[checked];
                return true;
            }
        }
        return out_.ended;
    });
    return found;
}

std::vector<std::string> ChildProcess::outputLines() const {
    std::lock_guard lock(mutex_);
    return out_.lines;
}

std::vector<std::string> ChildProcess::errorLines() const {
    std::lock_guard lock(mutex_);
    return err_.lines;
}

std::string ChildProcess::transcript() const {
    std::lock_guard lock(mutex_);
    std::string text = name_ + " standard output:\n";
    for (const auto& line : out_.lines) text += "  " + line + "\n";
    text += name_ + " standard error:\n";
    for (const auto& line : err_.lines) text += "  " + line + "\n";
    return text;
}

void ChildProcess::signal(int signal) {
    std::lock_guard lock(mutex_);
    if (!exitCode_) ::kill(pid_, signal);
}

void ChildProcess::closeOutput() {
    if (out_.stopWrite >= 0) (void)!::write(out_.stopWrite, "x", 1);
}

std::optional<int> ChildProcess::waitForExit(double seconds) {
    std::unique_lock lock(mutex_);
    // The process has ended and both pipes have been read to their end, so the output is complete
    // (the exit status alone can arrive before the readers have taken the last lines).
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return exitCode_.has_value() && out_.ended && err_.ended; });
    return exitCode_;
}

}  // namespace pelorix::testing
