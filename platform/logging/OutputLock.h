#pragma once
// The lock that keeps the lines written to one stream whole.

#include <mutex>

namespace platform::logging {

// Held by every StreamLogHandler while it writes a line. A program that writes lines of its own to
// the same stream holds it too, so that its lines and the log's never join.
std::mutex& outputMutex();

}  // namespace platform::logging
