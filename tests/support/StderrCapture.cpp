/*
 * Redirects descriptor 2 itself, keeping a duplicate of the old one so that destruction can put it
 * back.
 */
#include "support/StderrCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pelorix::testing {

StderrCapture::StderrCapture() {
    char path[] = "/tmp/pelorix-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ < 0) throw std::runtime_error("StderrCapture: cannot make a temporary file");
    ::unlink(path);
    // Text buffered before the capture must reach the old descriptor, not the file.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // Descriptor 2 shares this file's offset through dup2; pread leaves it alone, so later writes
    // still append.
    while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace pelorix::testing
