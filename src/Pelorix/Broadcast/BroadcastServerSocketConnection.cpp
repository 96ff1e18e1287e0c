/*
 * Listens on a Unix-domain socket and turns an accepted client into a stream pair whose input
 * events go to the delegate. open() binds, listens, registers the accept step on a run loop and
 * starts the thread that runs it; acceptClient() then checks the peer and builds, schedules and
 * opens the streams. Methods such as close() copy the shared members under mutex_ and act on them
 * after releasing it, because the stream thread takes it too. close() is final: closed_ is never
 * cleared, so a closed server cannot open again.
 */
#include "Pelorix/Broadcast/BroadcastServerSocketConnection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"

namespace pelorix::sdk {

using platform::foundation::RunLoop;
using platform::foundation::Stream;

std::shared_ptr<BroadcastServerSocketConnection> BroadcastServerSocketConnection::create(
    std::string filePath, std::shared_ptr<platform::foundation::StreamDelegate> streamDelegate) {
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        broadcastLog("failure: create socket");
        return nullptr;
    }
    return std::shared_ptr<BroadcastServerSocketConnection>(
        new BroadcastServerSocketConnection(std::move(filePath), std::move(streamDelegate), handle));
}

BroadcastServerSocketConnection::BroadcastServerSocketConnection(
    std::string filePath, std::shared_ptr<platform::foundation::StreamDelegate> delegate, int socketHandle)
    : streamDelegate_(std::move(delegate)), filePath_(std::move(filePath)), socketHandle_(socketHandle) {}

BroadcastServerSocketConnection::~BroadcastServerSocketConnection() {
    bool open;
    {
        std::lock_guard lock(mutex_);
        // Read in a scope of its own, since both branches below lock mutex_ again.
        open = !closed_;
    }
    if (open) {
        close();
    } else {
        stopStreamThread();
    }
}

bool BroadcastServerSocketConnection::open() {
    broadcastLog("open socket connection");
    if (!setupAddress()) {
        broadcastLog("failed setting up address");
        return false;
    }
    if (!bindSocket()) return false;
    struct stat info {};
    if (::lstat(filePath_.c_str(), &info) != 0) {
        broadcastLog("failure: socket file missing");
        return false;
    }
    std::lock_guard lock(mutex_);
    // close() leaves -1 in socketHandle_, so closed_ is tested before listen() gets the handle.
    if (closed_ || ::listen(socketHandle_, 10) < 0) {
        broadcastLog("failure: socket failed listening connection");
        return false;
    }
    // Set before the thread starts, which would otherwise leave its loop at the first test.
    shouldKeepRunning_ = true;
    runLoop_ = std::make_shared<RunLoop>();
    // Weak, because this object owns the run loop that keeps the callback; a strong pointer would
    // close a cycle.
    listeningSource_ = runLoop_->addReadSource(socketHandle_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->acceptClient();
    });
    startStreamThread();
    return true;
}

void BroadcastServerSocketConnection::close() {
    unscheduleStreams();
    std::shared_ptr<platform::foundation::InputStream> input;
    std::shared_ptr<platform::foundation::OutputStream> output;
    std::shared_ptr<RunLoop> loop;
    std::optional<uint64_t> source;
    int handle;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The members are emptied under the lock, so a repeated close() finds no stream, source or
        // handle to release again. runLoop_ is only copied, because stopStreamThread() still has
        // to wake it.
        input = std::move(inputStream_);
        output = std::move(outputStream_);
        loop = runLoop_;
        source = listeningSource_;
        listeningSource_.reset();
        handle = std::exchange(socketHandle_, -1);
    }
    if (input) {
        input->setDelegate({});
        input->close();
    }
    if (output) {
        output->setDelegate({});
        output->close();
    }
    broadcastLog("closing server socket");
    // The source goes before its descriptor: once closed, the number can be given to another file,
    // which the loop would then watch.
    if (loop && source) loop->removeReadSource(*source);
    if (handle != -1) ::close(handle);
    // Called without mutex_: the join waits for a callback in progress, which may need that mutex.
    stopStreamThread();
}

bool BroadcastServerSocketConnection::hasClient() const {
    std::lock_guard lock(mutex_);
    return inputStream_ != nullptr;
}

bool BroadcastServerSocketConnection::setupAddress() {
    sockaddr_un address;
    // Comes before the unlink, so a path that is too long fails without deleting anything.
    if (!BroadcastFrameStream::makeAddress(filePath_, &address)) return false;
    // A socket file left by an earlier run would block the bind.
    ::unlink(filePath_.c_str());
    std::lock_guard lock(mutex_);
    address_ = address;
    return true;
}

bool BroadcastServerSocketConnection::bindSocket() {
    std::lock_guard lock(mutex_);
    if (!address_) {
        broadcastLog("failure: no address?");
        return false;
    }
    const int status = ::bind(socketHandle_, reinterpret_cast<const sockaddr*>(&*address_), sizeof(sockaddr_un));
    if (status == 0) return true;
    broadcastLog("failure: " + std::to_string(status));
    return false;
}

// On the stream thread, once per readiness of the listening socket.
void BroadcastServerSocketConnection::acceptClient() {
    int listening;
    {
        std::lock_guard lock(mutex_);
        listening = socketHandle_;
    }
    const int client = listening < 0 ? -1 : ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        broadcastLog("failure: socket failed accepting connection");
        return;
    }
    if (!isAcceptable(client)) {
        ::close(client);
        return;
    }
    setupStreams(client);
    std::shared_ptr<platform::foundation::InputStream> input;
    std::shared_ptr<platform::foundation::OutputStream> output;
    {
        std::lock_guard lock(mutex_);
        input = inputStream_;
        output = outputStream_;
    }
    // close() may have run on another thread since the pair was made; the members are then empty
    // and the pair is already closed.
    if (!input || !output) return;
    input->open();
    output->open();
    broadcastLog("streams open");
}

bool BroadcastServerSocketConnection::isAcceptable(int clientSocket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, not the client. With an effective user id of 1000
    // here, a peer of user 1001 is refused.
    if (::getsockopt(clientSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        broadcastLog("failure: peer credentials unavailable");
        return false;
    }
    if (credentials.uid != ::geteuid()) {
        broadcastLog("failure: refused a client of user " + std::to_string(credentials.uid));
        return false;
    }
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Only close() empties inputStream_, so the place does not become free when the first client
    // hangs up.
    if (inputStream_) {
        broadcastLog("failure: refused a second client");
        return false;
    }
    return true;
}

void BroadcastServerSocketConnection::setupStreams(int clientSocket) {
    auto [input, output] = Stream::createPairWithSocket(clientSocket);
    input->setDelegate(streamDelegate_);
    // The streams take over the descriptor here, so closing the pair releases it.
    input->setShouldCloseNativeSocket(true);
    output->setShouldCloseNativeSocket(true);
    {
        std::lock_guard lock(mutex_);
        // close() may have run since isAcceptable() released the lock. It would not see a pair
        // stored now, so the pair is closed on the spot.
        if (closed_) {
            input->close();
            output->close();
            return;
        }
        inputStream_ = input;
        outputStream_ = output;
    }
    scheduleStreams();
}

void BroadcastServerSocketConnection::scheduleStreams() {
    std::shared_ptr<platform::foundation::InputStream> input;
    std::shared_ptr<platform::foundation::OutputStream> output;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        input = inputStream_;
        output = outputStream_;
        loop = runLoop_;
    }
    if (!loop || !input || !output) return;
    input->scheduleIn(loop);
    output->scheduleIn(loop);
    broadcastLog("streams scheduled");
}

void BroadcastServerSocketConnection::unscheduleStreams() {
    broadcastLog("unscheduleStreams");
    std::shared_ptr<platform::foundation::InputStream> input;
    std::shared_ptr<platform::foundation::OutputStream> output;
    {
        std::lock_guard lock(mutex_);
        input = inputStream_;
        output = outputStream_;
    }
    if (input) input->removeFromRunLoop();
    if (output) output->removeFromRunLoop();
    shouldKeepRunning_ = false;
}

void BroadcastServerSocketConnection::startStreamThread() {
    // mutex_ held by open().
    streamThread_ = std::thread([weak = weak_from_this(), loop = runLoop_] {
        // The strong pointer lives only for the test: held through runOnce(), it would keep an
        // idle server from being destroyed. The loop is captured strongly, so it outlasts the
        // server when the thread is detached.
        while (true) {
            {
                auto self = weak.lock();
                if (!self || !self->shouldKeepRunning_) break;
            }
            if (!loop->runOnce()) break;
        }
        broadcastLog("streams stopped");
    });
}

void BroadcastServerSocketConnection::stopStreamThread() {
    std::thread thread;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        // Moving the thread out gives it to one caller; a second stop finds it not joinable and
        // returns.
        thread = std::move(streamThread_);
        loop = runLoop_;
    }
    // Ends a waiting pass so that the thread tests shouldKeepRunning_ again. The flag must be
    // false by now, or the join could wait forever.
    if (loop) loop->wakeUp();
    if (!thread.joinable()) return;
    // Also the case when the loop's own temporary pointer was the last owner and the destructor
    // runs on this thread, which cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // close() from a stream event: the loop ends after this pass
    } else {
        thread.join();
    }
}

}  // namespace pelorix::sdk
