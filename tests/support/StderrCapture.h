#pragma once
// Sends the process's standard error (file descriptor 2) to a temporary file for the life of the
// object, so a test can check what was written there directly, by any thread; restores it after.

#include <string>

namespace pelorix::testing {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error so far.
    std::string text() const;

private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace pelorix::testing
