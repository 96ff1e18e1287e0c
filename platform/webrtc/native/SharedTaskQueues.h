#pragma once
// Internal to platform/webrtc: serial libwebrtc task queues that share a fixed set of threads.
//
// libwebrtc's own task queues each own a thread. Some are made per remote track (a video receive
// stream decodes on a queue of its own), so a subscriber offer with hundreds of tracks would start
// hundreds of threads. The queues made here run their tasks one at a time, in order, like any task
// queue (TaskQueueBase::Current() is the queue while its task runs), on a few threads that all of
// them share; delayed tasks wait on one timer thread. The threads live for the rest of the process.

#include <memory>

#include "absl/strings/string_view.h"
#include "api/task_queue/task_queue_base.h"

namespace platform::webrtc::native {

// A task queue on the shared threads. Delete() drops the tasks not yet run and returns once none of
// the queue's tasks runs (at once when called from the queue's own task).
std::unique_ptr<::webrtc::TaskQueueBase, ::webrtc::TaskQueueDeleter> makeSharedTaskQueue(absl::string_view name);

// The number of threads that run the shared queues' tasks (the timer thread besides).
int sharedTaskQueueThreads();

}  // namespace platform::webrtc::native
