#pragma once

#include <memory>

namespace platform::dispatch {

class QueueCore;

// Work that one thread at a time runs while other threads wait for it: a state container's queued
// writes. A thread that waits for the thread running it lends that thread, for the wait, the turns
// of the queues it holds (a Loan); the running thread says that it runs the work (a Runner). A sync
// from the running thread onto a serial queue whose turn is lent to it, which could only wait for
// the waiting thread, goes on at once without the turn, as in a job the waiting thread took over: the
// waiting thread does nothing on that queue until the work it waits for has gone on. A loan reaches
// on through a waiting thread that itself runs such work for others. Not for the main queue, whose
// jobs run on the main thread only.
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
