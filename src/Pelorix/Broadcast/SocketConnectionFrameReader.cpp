/*
 * Turns the bytes of a stream into decoded video frames. A bytes-available event makes one read;
 * the bytes go to a message that reports its own completion, which hands the frame to didCapture_
 * and clears message_ for the next one. A refusal, the end of the stream and a failed open all
 * lead to stopCapture(), which swaps the connection for null under mutex_ and closes the old one
 * outside it. message_ has no lock: the stream thread works on it, and startCapture() resets it
 * before opening the connection.
 */
#include "Pelorix/Broadcast/SocketConnectionFrameReader.h"

#include <algorithm>
#include <vector>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"
#include "platform/foundation/InputStream.h"

namespace pelorix::sdk {

using platform::foundation::StreamEvent;

namespace {
// Signed, because it is compared with a count of missing bytes that can be negative.
constexpr int64_t kReadLength = static_cast<int64_t>(BroadcastFrameStream::maxChunkLength);
}

void SocketConnectionFrameReader::setDidCapture(DidCapture didCapture) {
    std::lock_guard lock(mutex_);
    didCapture_ = std::move(didCapture);
}

void SocketConnectionFrameReader::startCapture(const std::shared_ptr<BroadcastServerSocketConnection>& connection) {
    setConnection(connection);
    // Comes after setConnection(), because closing an earlier connection waits for its stream
    // thread, the other user of message_.
    message_.reset();
    if (connection && !connection->open()) stopCapture();
}

void SocketConnectionFrameReader::stopCapture() { setConnection(nullptr); }

std::shared_ptr<BroadcastServerSocketConnection> SocketConnectionFrameReader::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

void SocketConnectionFrameReader::setConnection(std::shared_ptr<BroadcastServerSocketConnection> connection) {
    std::shared_ptr<BroadcastServerSocketConnection> previous;
    {
        std::lock_guard lock(mutex_);
        // Covers a repeated stopCapture() too: null against null does nothing.
        if (connection_ == connection) return;
        previous = std::exchange(connection_, std::move(connection));
    }
    // Closed outside the lock: closing waits for a stream event in progress, which may itself be
    // about to change the connection.
    if (previous) previous->close();
}

void SocketConnectionFrameReader::stream(const std::shared_ptr<platform::foundation::Stream>& stream,
                                         StreamEvent event) {
    switch (event) {
        case StreamEvent::openCompleted:
            broadcastLog("server stream open completed");
            break;
        case StreamEvent::hasBytesAvailable:
            if (auto input = std::dynamic_pointer_cast<platform::foundation::InputStream>(stream)) readBytes(*input);
            break;
        case StreamEvent::errorOccurred: {
            auto error = stream->streamError();
            broadcastLog("server stream error encountered: " + (error ? error->localizedDescription() : std::string()));
            break;
        }
        case StreamEvent::endEncountered:
            broadcastLog("server stream end encountered");
            // Runs on the stream thread, so the server detaches that thread instead of joining it.
            stopCapture();
            break;
        default:
            break;
    }
}

void SocketConnectionFrameReader::readBytes(platform::foundation::InputStream& stream) {
    if (!stream.hasBytesAvailable()) return;
    if (!message_) {
        message_ = std::make_shared<BroadcastFrameMessage>();
        readLength_ = kReadLength;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(readLength_.load()), 0);
    const long count = stream.read(buffer.data(), buffer.size());
    if (count < 0) {
        broadcastLog("error reading bytes from stream");
        return;
    }
    appendToMessage(buffer.data(), static_cast<size_t>(count));
}

// Feeds bytes to the message being assembled; bytes past its end start the next one, so nothing
// that was read is lost and no read asks for a negative length.
void SocketConnectionFrameReader::appendToMessage(const uint8_t* data, size_t length) {
    std::vector<uint8_t> carried;
    while (true) {
        if (!message_) {
            message_ = std::make_shared<BroadcastFrameMessage>();
            readLength_ = kReadLength;
        }
        // This copy keeps the message alive when its completion resets message_, since refusal()
        // and takeSurplus() are still called on it.
        auto message = message_;
        // Weak, because the reader owns the message and the message owns this callback.
        message->setDidComplete([weak = weak_from_this()](bool success, BroadcastFrameMessage& completed) {
            auto self = weak.lock();
            if (!self) return;
            if (success) self->didCaptureVideoFrame(completed.imageBuffer(), completed.imageOrientation());
            self->message_.reset();
        });
        const int64_t missing = message->appendBytes(data, length);
        if (message->refusal()) {
            broadcastLog("broadcast message refused: " + *message->refusal());
            message_.reset();
            stopCapture();
            return;
        }
        // Missing counts of -1, 500 and 30000 give next reads of 10240, 500 and 10240 bytes.
        readLength_ = missing < 0 ? kReadLength : std::min(missing, kReadLength);
        carried = message->takeSurplus();
        if (carried.empty()) return;
        // The next pass reads through this pointer, so carried is declared outside the loop to
        // outlive the pass that filled it.
        data = carried.data();
        length = carried.size();
    }
}

void SocketConnectionFrameReader::didCaptureVideoFrame(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer,
                                                       uint32_t orientation) {
    // Without a buffer the frame is dropped, and the connection goes on with the next message.
    if (!pixelBuffer) return;
    DidCapture didCapture;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the callback runs without mutex_ held and may itself call setDidCapture()
        // or stopCapture().
        didCapture = didCapture_;
    }
    if (didCapture) didCapture(pixelBuffer, BroadcastFrameStream::rotation(orientation));
}

}  // namespace pelorix::sdk
