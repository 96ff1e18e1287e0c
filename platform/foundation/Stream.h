#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/NSError.h"

namespace platform::foundation {

class InputStream;
class OutputStream;
class RunLoop;
class Stream;

// Stream events as a stream's delegate receives them (the platform's bit values).
enum class StreamEvent : unsigned {
    none = 0,
    openCompleted = 1,
    hasBytesAvailable = 2,
    hasSpaceAvailable = 4,
    errorOccurred = 8,
    endEncountered = 16,
};

enum class StreamStatus : int { notOpen = 0, opening, open, reading, writing, atEnd, closed, error };

// Receives the events of the streams it is the delegate of, on the thread of the run loop they are
// scheduled in.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void stream(const std::shared_ptr<Stream>& stream, StreamEvent event) = 0;
};

// One direction of a byte stream over a connected socket. Streams are made in pairs over one socket
// (createPairWithSocket) and deliver their events only while open and scheduled in a run loop:
//  - openCompleted once after open() (the input stream's before the output stream's when both are
//    opened in that order);
//  - input: hasBytesAvailable when bytes (or the end of the stream) can be read; after one it comes
//    again only after the next read(). endEncountered once, after a read() has met the end;
//  - output: hasSpaceAvailable once after the open and once after each write(), when the socket can
//    take bytes;
//  - errorOccurred once, after a read or write failed (streamError() says why);
//  - nothing after close().
// read() and write() never block. Every method may be called from any thread; the delegate is held
// weakly.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    // A pair of unopened streams over `socket`. With shouldCloseNativeSocket set on either, the socket
    // is closed once both streams are closed (or gone).
    static std::pair<std::shared_ptr<InputStream>, std::shared_ptr<OutputStream>> createPairWithSocket(int socket);

    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void setDelegate(std::weak_ptr<StreamDelegate> delegate);
    std::shared_ptr<StreamDelegate> delegate() const;
    void setShouldCloseNativeSocket(bool value);

    void open();
    void close();
    StreamStatus streamStatus() const;
    std::optional<NSError> streamError() const;

    void scheduleIn(const std::shared_ptr<RunLoop>& runLoop);
    void removeFromRunLoop();

protected:
    struct Socket;
    Stream(std::shared_ptr<Socket> socket, int side);

    // Used by the run loop on its thread.
    friend class RunLoop;
    StreamEvent takeImmediateEvent();
    short pollInterest(int* fd) const;
    StreamEvent takeReadyEvent(short revents);
    void deliver(StreamEvent event);

    // Subclass helpers; `lock` holds the socket's mutex.
    void failLocked(int error);
    void rearmLocked();
    void wakeLoop();

    std::shared_ptr<Socket> socket_;
    int side_;  // 0 input, 1 output
    StreamStatus status_ = StreamStatus::notOpen;
    std::optional<NSError> error_;
    bool openPending_ = false;
    bool armed_ = false;
    bool errorPending_ = false;
    bool endPending_ = false;
    std::weak_ptr<StreamDelegate> delegate_;
    std::weak_ptr<RunLoop> runLoop_;
};

}  // namespace platform::foundation
