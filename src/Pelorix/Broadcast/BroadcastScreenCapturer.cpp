/*
 * Runs a screen capture whose frames come from another process over a socket. Starting first
 * starts the base capturer, then finds the app group's socket path, wires a new frame reader to a
 * new server and keeps the reader; stopping takes the reader out and stops it. The stored reader
 * doubles as the started mark: a start that finds one and a stop that finds none both resolve
 * false. Decoded frames reach the base capturer through a callback that holds this object weakly.
 */
#include "Pelorix/Broadcast/BroadcastScreenCapturer.h"

#include <algorithm>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/CaptureHandOff.h"

namespace pelorix::sdk {

namespace {

platform::Mutex screenMutex;
std::function<Dimensions()> screenSizeProvider GUARDED_BY(screenMutex);

}  // namespace

BroadcastScreenCapturer::~BroadcastScreenCapturer() {
    // The reader and its connection hold each other strongly, so dropping frameReader_ alone would
    // free neither; stopCapture() breaks the ring and closes the socket.
    if (auto reader = frameReader()) reader->stopCapture();
}

void BroadcastScreenCapturer::setMainScreenSizeProvider(std::function<Dimensions()> provider) {
    std::lock_guard lock(screenMutex);
    screenSizeProvider = std::move(provider);
}

Dimensions BroadcastScreenCapturer::mainScreenSize() {
    std::function<Dimensions()> provider;
    {
        std::lock_guard lock(screenMutex);
        // Copied so that the provider runs without screenMutex held and may itself call
        // setMainScreenSizeProvider().
        provider = screenSizeProvider;
    }
    return provider ? provider() : Dimensions(390, 844);
}

std::shared_ptr<SocketConnectionFrameReader> BroadcastScreenCapturer::frameReader() const {
    std::lock_guard lock(readerMutex_);
    return frameReader_;
}

std::optional<std::string> BroadcastScreenCapturer::lookUpAppGroupIdentifier() {
    return BroadcastFrameStream::appGroupIdentifier();
}

std::optional<std::string> BroadcastScreenCapturer::filePathForIdentifier(const std::string& identifier) {
    return BroadcastFrameStream::socketPath(identifier);
}

Promise<bool> BroadcastScreenCapturer::startCapture() {
    auto self = std::static_pointer_cast<BroadcastScreenCapturer>(shared_from_this());
    return BufferCapturer::startCapture().then(queue(), [self](bool didStart) -> Promise<bool> {
        if (!didStart || self->frameReader()) return Promise<bool>::fulfilled(false);
        auto identifier = lookUpAppGroupIdentifier();
        if (!identifier) return Promise<bool>::fulfilled(false);
        auto filePath = filePathForIdentifier(*identifier);
        if (!filePath) return Promise<bool>::fulfilled(false);

        return Promise<void>::fulfilled().then([self, path = *filePath] {
            const auto screen = mainScreenSize();
            const auto options = self->options();
            // The longer side of the options is the bound, whichever way they are turned: 1920 x
            // 1080 and 1080 x 1920 both pass 1920 to aspectFit().
            const auto target = toEncodeSafeDimensions(
                screen.aspectFit(std::max(options.dimensions().width, options.dimensions().height)));
            auto reader = std::make_shared<SocketConnectionFrameReader>();
            auto connection = BroadcastServerSocketConnection::create(path, reader);
            bool result = false;
            if (connection) {
                // Set before startCapture(), as frames can arrive on the stream thread once the
                // server is open. The pointer is weak because the capturer owns the reader, which
                // owns this callback.
                reader->setDidCapture([weak = std::weak_ptr(self)](const auto& pixelBuffer, auto rotation) {
                    if (auto capturer = weak.lock()) capturer->handOff(pixelBuffer, rotation);
                });
                // The answer does not depend on whether the server opened.
                reader->startCapture(connection);
                {
                    std::lock_guard lock(self->readerMutex_);
                    self->frameReader_ = reader;
                }
                result = true;
            }
            // Also reached without a connection, so the dimensions are set even when the result is
            // false.
            self->setDimensions(target);
            return result;
        });
    });
}

Promise<bool> BroadcastScreenCapturer::stopCapture() {
    auto self = std::static_pointer_cast<BroadcastScreenCapturer>(shared_from_this());
    return BufferCapturer::stopCapture().then(queue(), [self](bool didStop) -> Promise<bool> {
        if (!didStop || !self->frameReader()) return Promise<bool>::fulfilled(false);
        return Promise<void>::fulfilled().then([self] {
            std::shared_ptr<SocketConnectionFrameReader> reader;
            {
                std::lock_guard lock(self->readerMutex_);
                // Taken out under the lock, so a later stop finds nothing to repeat. The reader is
                // stopped after the lock is released, because that can wait for the stream thread.
                reader = std::move(self->frameReader_);
            }
            if (reader) reader->stopCapture();
            return true;
        });
    });
}

// On the server's stream thread, for each decoded frame.
void BroadcastScreenCapturer::handOff(const std::shared_ptr<platform::media::CVPixelBuffer>& pixelBuffer,
                                      platform::webrtc::RTCVideoRotation rotation) {
    // Stamped at hand-off, after decoding: the message header carries size and orientation but no
    // time.
    const int64_t timeStampNs = createTimeStampNs();
    // Dropped silently when the video source is gone.
    capture(pixelBuffer, timeStampNs, rotation);
}

std::shared_ptr<LocalVideoTrack> createBroadcastScreenCapturerTrack(const std::string& name, Track::Source source,
                                                                    const ScreenShareCaptureOptions& options) {
    auto videoSource = WebRTCFactory::createVideoSource(true);
    // The source is copied here and moved only in the return, so capturer and track share one
    // object.
    auto capturer = std::make_shared<BroadcastScreenCapturer>(WebRTCFactory::createVideoCapturer(), videoSource,
                                                              BufferCaptureOptions(options));
    return std::make_shared<LocalVideoTrack>(name, source, std::move(capturer), std::move(videoSource));
}

}  // namespace pelorix::sdk
