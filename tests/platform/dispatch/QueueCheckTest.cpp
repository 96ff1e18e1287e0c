/*
 * Exercises the queue assertion macros from both sides. Cases that should pass run their check
 * inside a queue job and count that the job got through it, while cases that should fail run in
 * death tests whose message must name the expected queue. The fixture supplies two serial queues,
 * one to be named by the check and one to run on instead, and skips the tests where the checks are
 * compiled out.
 */
#include "platform/dispatch/QueueCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

using platform::dispatch::DispatchQueue;
using platform::dispatch::DispatchQueuePtr;

namespace {

class QueueCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the checks nothing would abort, so every death test would fail; a skip in SetUp
        // also keeps the test body from running.
        if (!PELORIX_QUEUE_CHECKS) GTEST_SKIP() << "queue checks are compiled out in this build";
        // The dispatch pool's threads are running: a death test re-runs the binary instead of forking it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    DispatchQueuePtr queue = DispatchQueue::serial("test.check.serial");
    DispatchQueuePtr other = DispatchQueue::serial("test.check.other");
};

void checkQueue(const DispatchQueuePtr& queue) { PELORIX_DCHECK_ON_QUEUE(queue); }
void checkMain() { PELORIX_DCHECK_ON_MAIN(); }

}  // namespace

TEST_F(QueueCheck, PassesOnTheQueueItNames) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    int reached = 0;
    const Case cases[] = {
        {"sync onto the queue", [&] { queue->sync([&] { checkQueue(queue); ++reached; }); }},
        {"async job, waited for",
         [&] {
             queue->async([&] { checkQueue(queue); ++reached; });
             // The queue is serial, so this empty sync returns only after the async job before it
             // has run. Without it `reached` could be compared too early.
             queue->sync([] {});
         }},
        {"outer queue inside a nested sync",
         [&] {
             // Both checks must hold at once: the innermost job belongs to `other`, yet `queue`
             // still counts because its own sync encloses it.
             queue->sync([&] { other->sync([&] { checkQueue(queue); checkQueue(other); ++reached; }); });
         }},
        {"main queue", [&] { DispatchQueue::main()->sync([&] { checkMain(); ++reached; }); }},
        {"reference and raw pointer forms",
         [&] {
             queue->sync([&] {
                 PELORIX_DCHECK_ON_QUEUE(*queue);
                 PELORIX_DCHECK_ON_QUEUE(queue.get());
                 ++reached;
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing with the count before the case catches a job that never ran or ran twice,
        // which a check that merely stays silent would not show.
        const int before = reached;
        c.run();
        EXPECT_EQ(reached, before + 1);
    }
}

TEST_F(QueueCheck, AbortsOffTheQueueNamingTheQueueAndTheFunction) {
    EXPECT_DEATH(checkQueue(queue), "checkQueue must run on queue \"test.check.serial\"");
    EXPECT_DEATH(other->sync([&] { checkQueue(queue); }), "must run on queue \"test.check.serial\"");
    // A job of another queue run by a worker, not inside a job of the named queue.
    EXPECT_DEATH(
        {
            other->async([&] { checkQueue(queue); });
            other->sync([] {});
        },
        "must run on queue \"test.check.serial\"");
    EXPECT_DEATH(checkMain(), "checkMain must run on queue \"main\"");
    EXPECT_DEATH(queue->sync([] { checkMain(); }), "must run on queue \"main\"");
    // The expected text is a regular expression, so the parentheses are escaped to match
    // literally. A null queue pointer must abort with "(none)" as its name.
    EXPECT_DEATH(PELORIX_DCHECK_ON_QUEUE(DispatchQueuePtr{}), "must run on queue \"\\(none\\)\"");
}
