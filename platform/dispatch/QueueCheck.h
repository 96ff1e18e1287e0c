#pragma once

// Checked queue contracts: a method whose header says it runs on a given queue states so with
//
//     PELORIX_DCHECK_ON_QUEUE(queue);   // queue: DispatchQueue&, DispatchQueue* or a DispatchQueuePtr
//     PELORIX_DCHECK_ON_MAIN();         // the main queue, i.e. the main thread
//
// When the calling thread is not running a job of that queue (DispatchQueue::isCurrent()), the
// process aborts with the file, line, function and the queue's label on standard error.
//
// The checks are live unless PELORIX_QUEUE_CHECKS is defined to 0: the build defines it so only for
// Release builds (CMake option PELORIX_QUEUE_CHECKS), where the macros expand to nothing and do not
// evaluate their argument. Test builds (RelWithDebInfo, Debug) run with them.

#include <memory>

#include "platform/dispatch/DispatchQueue.h"

#ifndef PELORIX_QUEUE_CHECKS
#define PELORIX_QUEUE_CHECKS 1
#endif

namespace platform::dispatch::detail {

// Aborts with a message naming the call site and the queue unless the calling thread runs `queue`.
// A null queue counts as "not on it".
void checkOnQueue(const DispatchQueue* queue, const char* file, int line, const char* function);

inline const DispatchQueue* queueOf(const DispatchQueue& queue) { return &queue; }
inline const DispatchQueue* queueOf(const DispatchQueue* queue) { return queue; }
inline const DispatchQueue* queueOf(const std::shared_ptr<DispatchQueue>& queue) { return queue.get(); }

}  // namespace platform::dispatch::detail

#if PELORIX_QUEUE_CHECKS
#define PELORIX_DCHECK_ON_QUEUE(queue) \
    ::platform::dispatch::detail::checkOnQueue(::platform::dispatch::detail::queueOf(queue), __FILE__, __LINE__, __func__)
#define PELORIX_DCHECK_ON_MAIN() PELORIX_DCHECK_ON_QUEUE(::platform::dispatch::DispatchQueue::main())
#else
#define PELORIX_DCHECK_ON_QUEUE(queue) static_cast<void>(0)
#define PELORIX_DCHECK_ON_MAIN() static_cast<void>(0)
#endif
