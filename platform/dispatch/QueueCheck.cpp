/*
 * Ends the process when a queue contract is broken, after printing the call site and the expected
 * queue's label.
 */
#include "platform/dispatch/QueueCheck.h"

#include <cstdio>
#include <cstdlib>

namespace platform::dispatch::detail {

void checkOnQueue(const DispatchQueue* queue, const char* file, int line, const char* function) {
    if (queue != nullptr && queue->isCurrent()) return;
    std::fprintf(stderr, "%s:%d: %s must run on queue \"%s\" but runs on another thread\n", file, line, function,
                 queue != nullptr ? queue->label().c_str() : "(none)");
    // abort() need not flush open streams, so the message goes out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::dispatch::detail
