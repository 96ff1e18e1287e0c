/*
 * Keeps the state that both directions share, a small state machine per stream over one socket
 * record whose mutex guards both. Calls such as open() or read() set pending flags or armed_; the
 * run loop turns these into events through takeImmediateEvent(), or through pollInterest() and
 * takeReadyEvent(), and hands them to deliver(). The mutex is released before the run loop or the
 * delegate is called, as both can come back for it.
 */
#include "platform/foundation/Stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/InputStream.h"
#include "platform/foundation/OutputStream.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StreamSocket.h"

namespace platform::foundation {

namespace {
// Shuts the connection down before releasing the descriptor, so the peer sees the end at once even
// while another thread still holds the descriptor in a poll.
void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
}  // namespace

// Covers shouldClose being set only after both sides had closed; otherwise sideClosed() has
// already closed the descriptor and set fd to -1.
Stream::Socket::~Socket() {
    if (shouldClose && fd >= 0) closeSocket(fd);
}

void Stream::Socket::sideClosed(int side) {
    closed[side] = true;
    if (closed[0] && closed[1] && shouldClose && fd >= 0) {
        closeSocket(fd);
        // The system may give this number to another file, so it must not be used again.
        fd = -1;
    }
}

std::pair<std::shared_ptr<InputStream>, std::shared_ptr<OutputStream>> Stream::createPairWithSocket(int socket) {
    auto shared = std::make_shared<Socket>(socket);
    std::shared_ptr<InputStream> input(new InputStream(shared, 0));
    std::shared_ptr<OutputStream> output(new OutputStream(shared, 1));
    return {input, output};
}

Stream::Stream(std::shared_ptr<Socket> socket, int side) : socket_(std::move(socket)), side_(side) {}

Stream::~Stream() {
    std::lock_guard lock(socket_->mutex);
    if (status_ != StreamStatus::closed) socket_->sideClosed(side_);
}

void Stream::setDelegate(std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard lock(socket_->mutex);
    delegate_ = std::move(delegate);
}

std::shared_ptr<StreamDelegate> Stream::delegate() const {
    std::lock_guard lock(socket_->mutex);
    return delegate_.lock();
}

void Stream::setShouldCloseNativeSocket(bool value) {
    std::lock_guard lock(socket_->mutex);
    // Once set through either stream it stays set; a later false does not undo it.
    socket_->shouldClose = socket_->shouldClose || value;
}

void Stream::open() {
    {
        std::lock_guard lock(socket_->mutex);
        if (status_ != StreamStatus::notOpen) return;
        if (socket_->fd < 0) {
            failLocked(EBADF);
        } else {
            status_ = StreamStatus::opening;
            openPending_ = true;
            if (side_ == 0) socket_->inputOpenPending = true;
        }
    }
    wakeLoop();
}

void Stream::close() {
    {
        std::lock_guard lock(socket_->mutex);
        if (status_ == StreamStatus::closed) return;
        status_ = StreamStatus::closed;
        armed_ = openPending_ = errorPending_ = endPending_ = false;
        if (side_ == 0) socket_->inputOpenPending = false;
        socket_->sideClosed(side_);
    }
    // With the socket's mutex still held this could deadlock: removal waits for a delivery under
    // way, and deliver() takes that mutex.
    removeFromRunLoop();
}

StreamStatus Stream::streamStatus() const {
    std::lock_guard lock(socket_->mutex);
    return status_;
}

std::optional<NSError> Stream::streamError() const {
    std::lock_guard lock(socket_->mutex);
    return error_;
}

void Stream::scheduleIn(const std::shared_ptr<RunLoop>& runLoop) {
    if (!runLoop) return;
    {
        std::lock_guard lock(socket_->mutex);
        // A stream belongs to one loop at a time; a second call is ignored until removal or until
        // the first loop is gone.
        if (!runLoop_.expired()) return;
        runLoop_ = runLoop;
        if (side_ == 0) socket_->inputScheduled = true;
    }
    runLoop->addStream(shared_from_this());
}

void Stream::removeFromRunLoop() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(socket_->mutex);
        loop = runLoop_.lock();
        runLoop_.reset();
        if (side_ == 0) socket_->inputScheduled = false;
    }
    if (loop) loop->removeStream(this);
}

StreamEvent Stream::takeImmediateEvent() {
    std::lock_guard lock(socket_->mutex);
    // With both streams opened and the output scheduled first, one pass opens just the input and
    // the next the output; with the input scheduled first, both can open in one pass.
    if (status_ == StreamStatus::opening && openPending_) {
        // The output opens after its input (a later pass; the input's open woke the loop).
        if (side_ == 1 && socket_->inputOpenPending && socket_->inputScheduled) return StreamEvent::none;
        if (side_ == 0) socket_->inputOpenPending = false;
        openPending_ = false;
        status_ = StreamStatus::open;
        armed_ = true;
        return StreamEvent::openCompleted;
    }
    if (status_ == StreamStatus::error && errorPending_) {
        errorPending_ = false;
        return StreamEvent::errorOccurred;
    }
    if (status_ == StreamStatus::atEnd && endPending_) {
        endPending_ = false;
        return StreamEvent::endEncountered;
    }
    return StreamEvent::none;
}

short Stream::pollInterest(int* fd) const {
    std::lock_guard lock(socket_->mutex);
    *fd = socket_->fd;
    // A disarmed stream stays out of the poll; its unread bytes would otherwise end each poll at
    // once and spin the loop.
    if (status_ != StreamStatus::open || !armed_ || socket_->fd < 0) return 0;
    return side_ == 0 ? POLLIN : POLLOUT;
}

StreamEvent Stream::takeReadyEvent(short revents) {
    std::lock_guard lock(socket_->mutex);
    if (status_ != StreamStatus::open || !armed_) return StreamEvent::none;
    // A hang-up or socket error counts as ready, so that the next read or write can meet it.
    const short wanted = side_ == 0 ? (POLLIN | POLLHUP | POLLERR) : (POLLOUT | POLLHUP | POLLERR);
    if ((revents & wanted) == 0) return StreamEvent::none;
    armed_ = false;
    return side_ == 0 ? StreamEvent::hasBytesAvailable : StreamEvent::hasSpaceAvailable;
}

void Stream::deliver(StreamEvent event) {
    std::shared_ptr<StreamDelegate> delegate;
    {
        std::lock_guard lock(socket_->mutex);
        // Drops an event that was taken before the stream was closed.
        if (status_ == StreamStatus::closed) return;
        delegate = delegate_.lock();
    }
    if (delegate) delegate->stream(shared_from_this(), event);
}

// The error is kept for streamError(), while errorPending_ lets one pass report it once.
void Stream::failLocked(int error) {
    status_ = StreamStatus::error;
    errorPending_ = true;
    armed_ = false;
    error_ = NSError{NSPOSIXErrorDomain, error, {{NSLocalizedDescriptionKey, std::strerror(error)}}};
}

void Stream::rearmLocked() { armed_ = true; }

void Stream::wakeLoop() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(socket_->mutex);
        loop = runLoop_.lock();
    }
    // On the loop's own thread no poll is blocked, and the next pass asks for the new interest
    // anyway.
    if (loop && !loop->isCurrent()) loop->wakeUp();
}

}  // namespace platform::foundation
