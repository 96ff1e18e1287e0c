#pragma once
// A program run by a test: its standard output and standard error captured line by line, bounded
// waits for a line or for its exit, and signals. The destructor kills and reaps a child still
// running, so a failing test leaves no process behind.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::testing {

class ChildProcess {
public:
    // Starts `argv[0]` with the arguments, the test's environment plus `environment`, and standard
    // input from /dev/null. Throws std::runtime_error when it cannot start.
    explicit ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line of standard output (from line `from` on) that satisfies `matches`; none when
    // no such line came within `seconds` or the output ended without one.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches, double seconds,
                                           size_t from = 0);
    std::vector<std::string> outputLines() const;
    std::vector<std::string> errorLines() const;
    // Both, one line each, for a failure message.
    std::string transcript() const;

    void signal(int signal);
    // Closes the test's end of the standard output pipe, as a reader that has seen enough does
    // (`| head`): the child's next write to it fails (EPIPE, or SIGPIPE where not ignored). The
    // lines read until then are kept, and the output counts as ended.
    void closeOutput();
    // The exit code (128 + the signal for a child ended by one) once the child has ended and its
    // output has been read to the end; none while it runs after `seconds`.
    std::optional<int> waitForExit(double seconds);

private:
    struct Stream {
        int fd = -1;
        int stopRead = -1, stopWrite = -1;  // a byte written to stopWrite makes the reader close fd
        std::string partial;
        std::vector<std::string> lines;
        bool ended = false;
        std::thread reader;
    };
    void read(Stream& stream);

    std::string name_;
    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    std::optional<int> exitCode_;
    std::thread waiter_;
};

}  // namespace pelorix::testing
