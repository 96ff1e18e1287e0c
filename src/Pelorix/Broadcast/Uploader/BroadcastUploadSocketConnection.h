#pragma once

#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/InputStream.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/OutputStream.h"
#include "platform/foundation/RunLoop.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// The broadcast extension's end of the frame socket: it connects to the app's socket file, wraps
// the socket in a stream pair serviced on an event thread of its own, writes what the uploader
// hands it and reports the output stream's opening, its room for more bytes and the closing of the
// connection.
//
// Threads: open() on the caller's queue (the connect timer's); writeToStream() on the uploader's
// queue; close() on any thread. Stream events and the three callbacks run on the event thread.
// The app closing its end is reported as a close without an error, also when a write is the first
// to meet it (a broken pipe). close() and writeToStream() are serialised: a write never uses a stream that is being closed, and
// after close() writes give 0. A closed connection has released its socket (socketHandle() is -1).
class BroadcastUploadSocketConnection : public platform::foundation::StreamDelegate,
                                        public std::enable_shared_from_this<BroadcastUploadSocketConnection> {
public:
    using Callback = std::function<void()>;
    using CloseCallback = std::function<void(const std::optional<platform::foundation::NSError>& error)>;

    // Makes the socket; nothing, after "failure: create socket", when it cannot be made.
    static std::shared_ptr<BroadcastUploadSocketConnection> create(std::string filePath);
    ~BroadcastUploadSocketConnection() override;

    // The output stream finished opening.
    void setDidOpen(Callback callback);
    // The connection closed: no error when the app closed its end.
    void setDidClose(CloseCallback callback);
    // The output stream can take bytes.
    void setStreamHasSpaceAvailable(Callback callback);

    // One connection attempt; true when connected with both streams open and scheduled. A server
    // that runs as another user (its credentials, read after connecting) is refused: the frames would
    // go to them. A failed attempt leaves an unconnected socket under the same handle for the next one.
    bool open();
    // Stops event delivery and closes both streams and the socket. Calls no callback. Safe to repeat.
    void close();
    // Bytes the output stream took; negative on a stream error; 0 without an output stream.
    long writeToStream(const uint8_t* buffer, size_t maxLength);

    const std::string& filePath() const { return filePath_; }
    int socketHandle() const;

    void stream(const std::shared_ptr<platform::foundation::Stream>& stream,
                platform::foundation::StreamEvent event) override;

private:
    BroadcastUploadSocketConnection(std::string filePath, int socketHandle);
    bool setupAddress();
    bool connectSocket();
    bool serverIsThisUser() const REQUIRES(mutex_);
    void setupStreams();
    void scheduleStreams();
    void unscheduleStreams();
    void handleInputBytes(platform::foundation::InputStream& input);
    void reportClose(const std::optional<platform::foundation::NSError>& error);

    const std::string filePath_;

    mutable platform::Mutex mutex_;  // guards everything below; held across a write
    Callback didOpen_ GUARDED_BY(mutex_);
    CloseCallback didClose_ GUARDED_BY(mutex_);
    Callback streamHasSpaceAvailable_ GUARDED_BY(mutex_);
    int socketHandle_ GUARDED_BY(mutex_) = -1;
    std::optional<sockaddr_un> address_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::InputStream> inputStream_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::OutputStream> outputStream_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::foundation::RunLoop> runLoop_ GUARDED_BY(mutex_);
    std::thread eventThread_ GUARDED_BY(mutex_);

    std::atomic<bool> shouldKeepRunning_{false};
};

}  // namespace pelorix::sdk
