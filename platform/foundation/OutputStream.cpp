/*
 * Sends bytes on the shared socket without blocking. A write on an open stream, even one of zero
 * bytes, arms the next hasSpaceAvailable; a failure is stored for the loop to report.
 */
#include "platform/foundation/OutputStream.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/foundation/StreamSocket.h"

namespace platform::foundation {

long OutputStream::write(const uint8_t* buffer, size_t maxLength) {
    long result;
    {
        std::lock_guard lock(socket_->mutex);
        if (status_ != StreamStatus::open || socket_->fd < 0) return -1;
        rearmLocked();
        if (maxLength == 0) {
            result = 0;
        } else {
            // MSG_NOSIGNAL: a reader that went away is an error of this stream, not a SIGPIPE.
            const ssize_t n = ::send(socket_->fd, buffer, maxLength, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                // May be short: if 10 bytes are offered and the socket takes 4, the caller must
                // offer the other 6 again.
                result = static_cast<long>(n);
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

}  // namespace platform::foundation
