/*
 * Reads from the shared socket without blocking and turns the outcome of recv into the stream's
 * state. A read on an open stream arms the next hasBytesAvailable and then wakes a loop waiting on
 * another thread. The end and errors are recorded here and reported by a later pass.
 */
#include "platform/foundation/InputStream.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/foundation/StreamSocket.h"

namespace platform::foundation {

long InputStream::read(uint8_t* buffer, size_t maxLength) {
    long result;
    {
        std::lock_guard lock(socket_->mutex);
        if (status_ == StreamStatus::atEnd) return 0;
        if (status_ != StreamStatus::open || socket_->fd < 0) return -1;
        rearmLocked();
        // A zero-length recv can return 0, which below would be taken for the end of the stream.
        if (maxLength == 0) {
            result = 0;
        } else {
            const ssize_t n = ::recv(socket_->fd, buffer, maxLength, MSG_DONTWAIT);
            if (n > 0) {
                result = static_cast<long>(n);
            } else if (n == 0 || errno == ECONNRESET) {
                // A peer that closed with bytes of ours still unread resets the connection: for
                // a reader that is the end of the stream all the same.
                status_ = StreamStatus::atEnd;
                endPending_ = true;
                armed_ = false;
                result = 0;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                result = 0;
            } else {
                failLocked(errno);
                result = -1;
            }
        }
    }
    wakeLoop();
    return result;
}

bool InputStream::hasBytesAvailable() const {
    std::lock_guard lock(socket_->mutex);
    if (status_ != StreamStatus::open || socket_->fd < 0) return false;
    uint8_t byte;
    // Peeking leaves the byte for read(); a result of 0 means the end, which counts as readable.
    const ssize_t n = ::recv(socket_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace platform::foundation
