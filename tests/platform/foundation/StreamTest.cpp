#include "platform/foundation/Stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/InputStream.h"
#include "platform/foundation/OutputStream.h"
#include "platform/foundation/RunLoop.h"
#include "support/EventLog.h"

using namespace platform::foundation;
using pelorix::testing::EventLog;

namespace {

// Records "in:<event>" / "out:<event>" in arrival order.
struct RecordingDelegate : StreamDelegate {
    std::shared_ptr<Stream> input;
    EventLog<> log;

    void stream(const std::shared_ptr<Stream>& stream, StreamEvent event) override {
        static const char* names[] = {"none", "open", "bytes", "", "space", "", "", "", "error"};
        const std::string name = event == StreamEvent::endEncountered ? "end" : names[static_cast<unsigned>(event)];
        log.record((stream == input ? "in:" : "out:") + name);
    }
    // Waits (bounded) until `count` events have arrived; gives every event by then.
    std::vector<std::string> waitForCount(size_t count) { return log.waitForCount(count); }
    std::vector<std::string> snapshot() const { return log.events(); }
};

// A stream pair over one end of a socketpair, serviced by a loop thread; `peer` is the other end.
struct StreamPairTest : ::testing::Test {
    int peer = -1;
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
    std::atomic<bool> running{true};
    std::thread thread;
    int markerPipe[2] = {-1, -1};

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        std::tie(input, output) = Stream::createPairWithSocket(fds[0]);
        delegate->input = input;
        input->setDelegate(delegate);
        output->setDelegate(delegate);
        input->setShouldCloseNativeSocket(true);
        input->scheduleIn(loop);
        output->scheduleIn(loop);
        ASSERT_EQ(::pipe(markerPipe), 0);
        loop->addReadSource(markerPipe[0], [this] {
            char byte;
            (void)!::read(markerPipe[0], &byte, 1);
            delegate->log.record("marker");
        });
        thread = std::thread([this] {
            while (running && loop->runOnce(0.05)) {
            }
        });
    }
    void TearDown() override {
        input->close();
        output->close();
        running = false;
        loop->wakeUp();
        thread.join();
        if (peer >= 0) ::close(peer);
        ::close(markerPipe[0]);
        ::close(markerPipe[1]);
    }
    // A loop pass after everything due so far: events not delivered by then were not due.
    std::vector<std::string> settleAfterError() {
        const size_t already = delegate->snapshot().size();
        EXPECT_EQ(::write(markerPipe[1], "m", 1), 1);
        auto events = delegate->waitForCount(already + 1);
        EXPECT_EQ(events.back(), "marker");
        return events;
    }
    // A loop pass that delivers one more output event proves every earlier readiness was seen.
    std::vector<std::string> settle(size_t already) {
        const uint8_t byte = 'x';
        EXPECT_EQ(output->write(&byte, 1), 1);
        return delegate->waitForCount(already + 1);
    }
};

TEST_F(StreamPairTest, OpenThenSpaceOnceThenBytesReArmedByReads) {
    input->open();
    output->open();
    auto events = delegate->waitForCount(3);
    EXPECT_EQ(events, (std::vector<std::string>{"in:open", "out:open", "out:space"}));

    ASSERT_EQ(::write(peer, "abc", 3), 3);
    events = delegate->waitForCount(4);
    EXPECT_EQ(events.back(), "in:bytes");
    // More bytes without a read bring no second bytes event.
    ASSERT_EQ(::write(peer, "def", 3), 3);
    events = settle(4);
    EXPECT_EQ(events.back(), "out:space");
    EXPECT_EQ(std::count(events.begin(), events.end(), "in:bytes"), 1);

    ASSERT_TRUE(input->hasBytesAvailable());
    uint8_t buffer[2];
    EXPECT_EQ(input->read(buffer, 2), 2);  // a partial read re-arms: bytes remain
    events = delegate->waitForCount(6);
    EXPECT_EQ(events.back(), "in:bytes");
    uint8_t rest[16];
    EXPECT_EQ(input->read(rest, sizeof rest), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 4), "cdef");
}

TEST_F(StreamPairTest, EndIsReadOnceThenReportedOnce) {
    input->open();
    output->open();
    delegate->waitForCount(3);
    ::close(peer);
    peer = -1;
    auto events = delegate->waitForCount(4);
    EXPECT_EQ(events.back(), "in:bytes");  // the end is readable
    uint8_t byte;
    EXPECT_EQ(input->read(&byte, 1), 0);
    EXPECT_EQ(input->streamStatus(), StreamStatus::atEnd);
    events = delegate->waitForCount(5);
    EXPECT_EQ(events.back(), "in:end");
    EXPECT_EQ(input->read(&byte, 1), 0);
    // A write to the closed peer is this stream's error, reported once (and no SIGPIPE).
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_LT(output->write(data, 4), 0);
    events = delegate->waitForCount(6);
    EXPECT_EQ(events.back(), "out:error");
    ASSERT_TRUE(output->streamError());
    EXPECT_EQ(output->streamError()->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(output->streamError()->code, EPIPE);
    events = settleAfterError();
    EXPECT_EQ(std::count(events.begin(), events.end(), "in:end"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "out:error"), 1);
}

TEST_F(StreamPairTest, NothingAfterCloseAndThePeerSeesTheEnd) {
    input->open();
    output->open();
    delegate->waitForCount(3);
    input->close();
    output->close();
    const size_t before = delegate->snapshot().size();
    // The socket was closed with the streams: the peer can no longer write and reads the end.
    EXPECT_LT(::send(peer, "abc", 3, MSG_NOSIGNAL), 0);
    timeval timeout{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
    EXPECT_EQ(delegate->snapshot().size(), before);
    uint8_t buffer[4];
    EXPECT_LT(input->read(buffer, 4), 0);
    EXPECT_LT(output->write(buffer, 4), 0);
}

}  // namespace
