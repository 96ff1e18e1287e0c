#pragma once

#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/InputStream.h"
#include "platform/foundation/OutputStream.h"
#include "platform/foundation/RunLoop.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// The app's end of the broadcast socket: a Unix-domain stream server at a path in the app group's
// container. It listens, accepts the extension's connection, wraps it in a stream pair and services
// the streams on a stream thread of its own, whose events go to the stream delegate (the frame
// reader). It reads and writes no frame data itself.
//
// Only one client, of this user, is served: a peer whose user id (SO_PEERCRED) differs from this
// process's effective one is refused ("failure: refused a client of user <uid>"), and so is a
// second client while one is connected ("failure: refused a second client"); both are closed at
// once and the first client is not disturbed.
//
// Threads: create(), open() and close() on the caller's thread (the main queue). The stream thread
// starts with open() and runs one run loop: the accept step and every stream event run there.
// close() may also come from the stream thread (a delegate ending the capture). After close()
// returns, the delegate gets no further event and the stream thread ends.
class BroadcastServerSocketConnection : public std::enable_shared_from_this<BroadcastServerSocketConnection> {
public:
    // Makes the listening socket; nothing, after "failure: create socket", when it cannot be made.
    // The server holds `streamDelegate` strongly.
    static std::shared_ptr<BroadcastServerSocketConnection> create(
        std::string filePath, std::shared_ptr<platform::foundation::StreamDelegate> streamDelegate);
    ~BroadcastServerSocketConnection();

    // Address, bind (after removing a stale file at the path), listen and the accept step. True
    // when the server listens. A failed open leaves the socket for close() to release.
    bool open();
    // Takes the streams down, stops accepting and closes the listening socket; safe to repeat.
    void close();

    const std::string& filePath() const { return filePath_; }
    // Whether a client's streams are set up.
    bool hasClient() const;

private:
    BroadcastServerSocketConnection(std::string filePath, std::shared_ptr<platform::foundation::StreamDelegate> delegate,
                                    int socketHandle);
    bool setupAddress();
    bool bindSocket();
    void acceptClient();
    bool isAcceptable(int clientSocket);
    void setupStreams(int clientSocket);
    void scheduleStreams();
    void unscheduleStreams();
    void startStreamThread() REQUIRES(mutex_);
    void stopStreamThread();

    const std::shared_ptr<platform::foundation::StreamDelegate> streamDelegate_;
    const std::string filePath_;

    mutable platform::Mutex mutex_;  // guards the fields below
    int socketHandle_ GUARDED_BY(mutex_) = -1;
    std::optional<sockaddr_un> address_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::InputStream> inputStream_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::OutputStream> outputStream_ GUARDED_BY(mutex_);
    std::optional<uint64_t> listeningSource_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::RunLoop> runLoop_ GUARDED_BY(mutex_);
    std::thread streamThread_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;

    std::atomic<bool> shouldKeepRunning_{false};
};

}  // namespace pelorix::sdk
