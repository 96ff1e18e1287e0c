/*
 * Connects a Unix domain socket to a socket file, checks who serves it, and services the resulting
 * stream pair on a separate thread. open() goes from file check to address, connect and
 * credentials, then makes streams that are scheduled on the run loop before they are opened. From
 * then on events reach stream(), which calls the stored callbacks. mutex_ guards the shared
 * members: writes run inside it, while callbacks and the thread join run outside it. close() is
 * final, since the handle becomes -1 and later attempts cannot connect.
 */
#include "Pelorix/Broadcast/Uploader/BroadcastUploadSocketConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"

namespace pelorix::sdk {

using platform::foundation::InputStream;
using platform::foundation::OutputStream;
using platform::foundation::RunLoop;
using platform::foundation::Stream;
using platform::foundation::StreamEvent;
using platform::foundation::StreamStatus;

std::shared_ptr<BroadcastUploadSocketConnection> BroadcastUploadSocketConnection::create(std::string filePath) {
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle == -1) {
        broadcastLog("failure: create socket");
        return nullptr;
    }
    // The constructor is private, so make_shared cannot call it. A shared_ptr must own the object
    // before open(), because the stream delegates and the event thread work through
    // weak_from_this().
    return std::shared_ptr<BroadcastUploadSocketConnection>(new BroadcastUploadSocketConnection(std::move(filePath), handle));
}

BroadcastUploadSocketConnection::BroadcastUploadSocketConnection(std::string filePath, int socketHandle)
    : filePath_(std::move(filePath)), socketHandle_(socketHandle) {}

// The event thread takes brief strong references, so the last one may be dropped there; close()
// then runs on that thread and detaches it.
BroadcastUploadSocketConnection::~BroadcastUploadSocketConnection() { close(); }

void BroadcastUploadSocketConnection::setDidOpen(Callback callback) {
    std::lock_guard lock(mutex_);
    didOpen_ = std::move(callback);
}

void BroadcastUploadSocketConnection::setDidClose(CloseCallback callback) {
    std::lock_guard lock(mutex_);
    didClose_ = std::move(callback);
}

void BroadcastUploadSocketConnection::setStreamHasSpaceAvailable(Callback callback) {
    std::lock_guard lock(mutex_);
    streamHasSpaceAvailable_ = std::move(callback);
}

int BroadcastUploadSocketConnection::socketHandle() const {
    std::lock_guard lock(mutex_);
    return socketHandle_;
}

bool BroadcastUploadSocketConnection::open() {
    broadcastLog("open socket connection");
    struct stat info {};
    // Only existence matters here: until there is a file at the path, an attempt ends without
    // touching the socket.
    if (::stat(filePath_.c_str(), &info) != 0) {
        broadcastLog("failure: socket file missing");
        return false;
    }
    if (!setupAddress()) return false;
    if (!connectSocket()) return false;
    setupStreams();
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;
    {
        std::lock_guard lock(mutex_);
        input = inputStream_;
        output = outputStream_;
    }
    // setupStreams() gives no result, so the members are read back; they are empty when close()
    // came in between. The local pointers keep both streams alive even if close() empties the
    // members during the calls below.
    if (!input || !output) return false;
    input->open();
    output->open();
    return true;
}

bool BroadcastUploadSocketConnection::setupAddress() {
    sockaddr_un address;
    if (!BroadcastFrameStream::makeAddress(filePath_, &address)) return false;
    std::lock_guard lock(mutex_);
    address_ = address;
    return true;
}

bool BroadcastUploadSocketConnection::connectSocket() {
    std::lock_guard lock(mutex_);
    if (!address_) return false;
    // Connecting under the lock keeps close() from releasing the handle during the call. After
    // close() the handle is -1, so connect fails.
    const int status = ::connect(socketHandle_, reinterpret_cast<const sockaddr*>(&*address_), sizeof(sockaddr_un));
    if (status != 0) {
        broadcastLog("failure: " + std::to_string(status));
        return false;
    }
    if (serverIsThisUser()) return true;
    // The connected socket cannot connect again: the next attempt gets a fresh one under the same handle.
    const int fresh = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // dup3 closes the refused connection and puts the fresh socket under its number in one step.
    // With handle 7 and fresh 9, 7 becomes the new socket and the spare 9 is closed below, so
    // socketHandle_ stays valid. O_CLOEXEC is given again because a duplicate does not inherit
    // that flag.
    if (fresh == -1 || ::dup3(fresh, socketHandle_, O_CLOEXEC) == -1) {
        broadcastLog("failure: create socket");
        // No unconnected socket: the refused connection is at least cut off.
        ::shutdown(socketHandle_, SHUT_RDWR);
    }
    if (fresh != -1) ::close(fresh);
    return false;
}

// Called with the mutex held, on a connected socket.
bool BroadcastUploadSocketConnection::serverIsThisUser() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel recorded these credentials when the server called listen(); the peer does not
    // send them. length goes in as the buffer size and comes back as the size filled, so a
    // different size counts as unreadable.
    if (::getsockopt(socketHandle_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        broadcastLog("failure: the server's credentials cannot be read", LogLevel::warning);
        return false;
    }
    // The match is exact: when this process runs as uid 1000, a server with uid 0 is refused too.
    if (credentials.uid != ::geteuid()) {
        broadcastLog("failure: the server runs as uid " + std::to_string(credentials.uid) + ", not as this user (uid " +
                         std::to_string(::geteuid()) + ")",
                     LogLevel::warning);
        return false;
    }
    return true;
}

void BroadcastUploadSocketConnection::setupStreams() {
    int handle;
    {
        std::lock_guard lock(mutex_);
        handle = socketHandle_;
    }
    if (handle < 0) return;  // closed meanwhile: an attempt racing close() makes no streams
    auto [input, output] = Stream::createPairWithSocket(handle);
    // The connection owns the streams, so they get only a weak reference back; strong ones would
    // form a cycle.
    input->setDelegate(weak_from_this());
    output->setDelegate(weak_from_this());
    {
        std::lock_guard lock(mutex_);
        // Closed (and the socket released) meanwhile: these streams must not close it again.
        if (socketHandle_ != handle) return;
        // Ownership of the socket passes to the streams under the same lock that stores them.
        // close() therefore sees either no streams and a handle to close itself, or both streams,
        // which close it.
        input->setShouldCloseNativeSocket(true);
        output->setShouldCloseNativeSocket(true);
        inputStream_ = input;
        outputStream_ = output;
    }
    scheduleStreams();
}

void BroadcastUploadSocketConnection::scheduleStreams() {
    // Set before the thread starts, because its loop tests the flag ahead of the first pass.
    shouldKeepRunning_ = true;
    auto loop = std::make_shared<RunLoop>();
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;
    {
        std::lock_guard lock(mutex_);
        runLoop_ = loop;
        input = inputStream_;
        output = outputStream_;
    }
    if (!input || !output) return;
    input->scheduleIn(loop);
    output->scheduleIn(loop);
    // The thread shares ownership of the loop but holds the connection only for the check. A
    // strong reference kept through runOnce() would keep the connection alive for as long as the
    // loop waits.
    std::thread thread([weak = weak_from_this(), loop] {
        while (true) {
            {
                auto self = weak.lock();
                if (!self || !self->shouldKeepRunning_) break;
            }
            if (!loop->runOnce()) break;
        }
    });
    std::lock_guard lock(mutex_);
    eventThread_ = std::move(thread);
}

void BroadcastUploadSocketConnection::unscheduleStreams() {
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;
    {
        std::lock_guard lock(mutex_);
        input = inputStream_;
        output = outputStream_;
    }
    if (input) input->removeFromRunLoop();
    if (output) output->removeFromRunLoop();
    // Cleared before close() wakes the loop; otherwise the woken thread could still read true and
    // go back to waiting.
    shouldKeepRunning_ = false;
}

void BroadcastUploadSocketConnection::close() {
    unscheduleStreams();
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;
    std::shared_ptr<RunLoop> loop;
    std::thread thread;
    int handle;
    {
        // Waits for a write in progress; later writes find no stream.
        std::lock_guard lock(mutex_);
        // Taking everything out under one lock gives each resource to a single caller: a second
        // close() finds null pointers, a thread that is not joinable and the handle -1.
        input = std::move(inputStream_);
        output = std::move(outputStream_);
        loop = std::move(runLoop_);
        thread = std::move(eventThread_);
        handle = std::exchange(socketHandle_, -1);
    }
    if (input) {
        // The delegate goes first, so that closing the stream sends no event back to this object.
        input->setDelegate({});
        input->close();
    }
    if (output) {
        output->setDelegate({});
        output->close();
    }
    // The streams close the socket they were made over; one that never got streams is closed here.
    if (!input && !output && handle != -1) ::close(handle);
    // The thread may be waiting inside runOnce() with no event due. Without the wake-up it would
    // not reach the flag, and the join below could wait forever.
    if (loop) loop->wakeUp();
    if (thread.joinable()) {
        // A thread cannot join itself. The join is done without mutex_, because an event still in
        // progress may need that lock to finish.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // closed from a stream event: the loop ends after this pass
        } else {
            thread.join();
        }
    }
}

long BroadcastUploadSocketConnection::writeToStream(const uint8_t* buffer, size_t maxLength) {
    broadcastLog("client stream writeToStream " + std::to_string(maxLength));
    std::lock_guard lock(mutex_);
    if (!outputStream_) return 0;
    return outputStream_->write(buffer, maxLength);
}

void BroadcastUploadSocketConnection::stream(const std::shared_ptr<Stream>& stream, StreamEvent event) {
    std::shared_ptr<InputStream> input;
    std::shared_ptr<OutputStream> output;
    {
        std::lock_guard lock(mutex_);
        input = inputStream_;
        output = outputStream_;
    }
    // After close() both members are null, so a late event matches neither stream and calls
    // neither didOpen_ nor streamHasSpaceAvailable_.
    const bool isInput = input && stream == input;
    const bool isOutput = output && stream == output;
    switch (event) {
        case StreamEvent::openCompleted:
            broadcastLog("client stream open completed");
            if (isOutput) {
                Callback callback;
                {
                    std::lock_guard lock(mutex_);
                    callback = didOpen_;
                }
                // Called on a copy with the lock released, since a callback may call methods that
                // take the lock.
                if (callback) callback();
            }
            break;
        case StreamEvent::hasBytesAvailable:
            if (isInput) handleInputBytes(*input);
            break;
        case StreamEvent::hasSpaceAvailable:
            if (isOutput) {
                broadcastLog("client stream hasSpaceAvailable");
                Callback callback;
                {
                    std::lock_guard lock(mutex_);
                    callback = streamHasSpaceAvailable_;
                }
                if (callback) callback();
            }
            break;
        case StreamEvent::errorOccurred: {
            // Unlike the cases above, an error counts from either stream.
            auto error = stream->streamError();
            if (error && error->domain == platform::foundation::NSPOSIXErrorDomain &&
                (error->code == EPIPE || error->code == ECONNRESET)) {
                // A write met the app's closed end: that is the app closing, not a stream fault.
                broadcastLog("server socket closed");
                // close() calls no callback itself, so the report follows it, and didClose_ runs
                // when the handle is already -1.
                close();
                reportClose(std::nullopt);
                break;
            }
            broadcastLog("client stream error occured: " + (error ? error->description() : std::string("nil")));
            close();
            reportClose(error);
            break;
        }
        default:
            break;
    }
}

// The app never writes: readable input means the app has closed its end (or a stray byte).
void BroadcastUploadSocketConnection::handleInputBytes(InputStream& input) {
    broadcastLog("client stream hasBytesAvailable");
    uint8_t scratch = 0;
    const long count = input.read(&scratch, 1);
    // A count of 0 is not enough; the stream must also be at its end. A stray byte gives count 1,
    // is dropped, and the connection stays open. The caller's shared pointer keeps input valid
    // through close().
    if (count == 0 && input.streamStatus() == StreamStatus::atEnd) {
        broadcastLog("server socket closed");
        close();
        reportClose(std::nullopt);
    }
}

void BroadcastUploadSocketConnection::reportClose(const std::optional<platform::foundation::NSError>& error) {
    CloseCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = didClose_;
    }
    if (callback) callback(error);
}

}  // namespace pelorix::sdk
