#pragma once

namespace platform::dispatch {

namespace detail {
class Executor;
}

// Marks a wait of the calling thread for work that may itself need a thread of the shared worker
// pool (a job queued on some queue, or a thread that waits for one). While the scope lasts, a pool
// worker that holds it does not count as serving the pool: when jobs are queued and no worker is
// free, the pool starts a stand-in worker for them, and the stand-in ends once it has been idle for
// a while with the pool back at its size. So such waits do not starve the pool, even when every
// worker is in one, until the pool holds its ceiling of threads (64): then the queued jobs wait for
// a worker to free. On any other thread (the host's, the main thread) the scope does nothing.
//
//     BlockingScope blocking;
//     cv.wait(lock, [&] { return done; });
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    detail::Executor* executor_;  // the pool the calling thread serves, or null
};

}  // namespace platform::dispatch
