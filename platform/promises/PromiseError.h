#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform::promises {

// The failure of a promise whose time limit ran out (see Promise::timeout).
class PromiseTimedOut : public std::runtime_error {
public:
    PromiseTimedOut() : std::runtime_error("The operation timed out.") {}
};

// Whether a failure is the time limit's own error, so a recovery step can replace it.
bool isTimedOut(const std::exception_ptr& error);

// The text of a failure, for logs and error texts: what() of a std::exception.
std::string describe(const std::exception_ptr& error);

}  // namespace platform::promises
