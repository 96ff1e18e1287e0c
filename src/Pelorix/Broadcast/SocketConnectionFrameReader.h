#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Pelorix/Broadcast/BroadcastFrameMessage.h"
#include "Pelorix/Broadcast/BroadcastServerSocketConnection.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/foundation/Stream.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/webrtc/RTCTypes.h"

namespace pelorix::sdk {

// Reads the broadcast frame stream off the server's accepted connection: it is the delegate of the
// connection's input stream, reassembles one message at a time (reads of at most 10240 bytes; bytes
// past a message's end start the next one) and hands each decoded frame with its rotation to
// didCapture. A message that breaks the stream's limits ends the connection with the line
// "broadcast message refused: <reason>"; a frame that does not decode is dropped.
//
// Threads: setDidCapture(), startCapture() and stopCapture() on the caller's thread (the main
// queue); stream events, reading, decoding and didCapture on the server's stream thread. An end of
// the stream or a refusal calls stopCapture() from the stream thread; changes of the connection are
// serialised, so it is closed and released once.
class SocketConnectionFrameReader : public platform::foundation::StreamDelegate,
                                    public std::enable_shared_from_this<SocketConnectionFrameReader> {
public:
    using DidCapture = std::function<void(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer,
                                          platform::webrtc::RTCVideoRotation rotation)>;

    // Set before startCapture().
    void setDidCapture(DidCapture didCapture);

    // Takes the connection (closing a different earlier one), drops any partial message and opens
    // the connection; a connection that cannot open is closed again at once.
    void startCapture(const std::shared_ptr<BroadcastServerSocketConnection>& connection);
    // Closes and drops the connection, if any.
    void stopCapture();

    std::shared_ptr<BroadcastServerSocketConnection> connection() const;
    // The byte count that the next read asks for.
    int64_t readLength() const { return readLength_.load(); }

    void stream(const std::shared_ptr<platform::foundation::Stream>& stream,
                platform::foundation::StreamEvent event) override;

private:
    void setConnection(std::shared_ptr<BroadcastServerSocketConnection> connection);
    void readBytes(platform::foundation::InputStream& stream);
    void appendToMessage(const uint8_t* data, size_t length);
    void didCaptureVideoFrame(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer, uint32_t orientation);

    mutable platform::Mutex mutex_;  // guards connection_ and didCapture_
    std::shared_ptr<BroadcastServerSocketConnection> connection_ GUARDED_BY(mutex_);
    DidCapture didCapture_ GUARDED_BY(mutex_);

    // Stream thread only (reset by startCapture() before the connection opens).
    std::shared_ptr<BroadcastFrameMessage> message_;
    std::atomic<int64_t> readLength_{0};
};

}  // namespace pelorix::sdk
