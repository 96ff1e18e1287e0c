#pragma once

#include <memory>

namespace platform::dispatch {

class QueueCore;

// Work that one thread at a time runs while other threads wait for it: a state container's queued
// writes, or its write lock. A thread that waits for the thread running it lends that thread, for the
// wait, the turns of the queues it holds (a Loan); the running thread says that it runs the work (a
// Runner, or a held frame that holds the owner alone, HeldFrames.h). A sync from the running thread
// onto a serial queue whose turn is lent to it, which could only wait for the waiting thread, goes on
// at once without the turn, as in a job the waiting thread took over: the waiting thread does nothing
// on that queue until the work it waits for has gone on. On a concurrent queue a read goes on so, and
// a barrier when the lender holds the queue alone (its own barrier); a barrier that would wait for a
// lending reader fails at once with DispatchDeadlockError. A sync onto the main queue from a thread
// the main thread waits for so fails the same way, as the main queue's jobs run on the main thread
// only.
//
// A loan reaches on through a waiting thread that itself runs such work for others, to any depth,
// and whichever link of such a chain forms last: each new loan wakes the syncs parked on the turns it
// makes reachable. A wait for a thread that, through such a chain, waits for the waiting thread
// itself (two threads each waiting for the other's container) would never end: closesCycle() tells
// the waiting thread, which then fails its wait. The wait for idle leaves out the jobs of the threads
// waiting for the caller this way (DispatchQueue::waitUntilIdle).
class TurnLoans {
public:
    TurnLoans() = default;
    TurnLoans(const TurnLoans&) = delete;
    TurnLoans& operator=(const TurnLoans&) = delete;

    // Lends the calling thread's turns while it lasts. `stillWaiting(context)` is asked by the
    // running thread whether the wait is still on (false once the work the loan is for has run, even
    // before the waiting thread has woken).
    class Loan {
    public:
        Loan(TurnLoans& loans, bool (*stillWaiting)(const void*), const void* context);
        ~Loan();
        Loan(const Loan&) = delete;
        // Whether the thread running the work waits, through loans, for work the calling thread
        // runs: the wait would never end.
        bool closesCycle() const;
        Loan& operator=(const Loan&) = delete;

        struct Entry;

    private:
        TurnLoans& loans_;
        std::unique_ptr<Entry> entry_;
    };

    // The calling thread runs the work, while it lasts.
    class Runner {
    public:
        explicit Runner(const TurnLoans& loans);
        ~Runner();
        Runner(const Runner&) = delete;
        Runner& operator=(const Runner&) = delete;
    };

private:
    friend class QueueCore;
    Loan::Entry* entries_ = nullptr;  // a list, under a lock of the dispatch: one pointer in each container
};

}  // namespace platform::dispatch
