/*
 * Supplies both ends of a broadcast test: it paints pixel buffers, wraps them as samples or as
 * serialized JPEG messages, sends them over a raw Unix socket and gathers what the reader decodes.
 * Pictures are mostly solid colours, so a received frame can be checked by its size, rotation and
 * mean colour alone. The sink is shared between the delivering thread and the waiting test, and a
 * mutex guards it. The app group changes process-wide settings, so it must exist before a socket
 * path is asked for, and two must not overlap.
 */
#pragma once
// Helpers for the broadcast tests: frames and messages, a frame sink with bounded waits, a private
// app group for the test, and a raw socket peer.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"
#include "platform/media/JPEGCodec.h"
#include "platform/replaykit/RPSampleBufferType.h"
#include "platform/webrtc/RTCTypes.h"
#include "support/EngineTestSupport.h"

namespace pelorix::testing {

using platform::media::CMSampleBuffer;
using platform::media::CVPixelBuffer;

inline std::shared_ptr<CVPixelBuffer> solidBGRA(int width, int height, std::array<uint8_t, 3> bgr) {
    auto buffer = CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_32BGRA);
    for (int y = 0; y < height; ++y) {
        // Rows are found through bytesPerRow, since a row may be padded beyond width * 4 bytes.
        uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * y;
        for (int x = 0; x < width; ++x) {
            row[4 * x] = bgr[0];
            row[4 * x + 1] = bgr[1];
            row[4 * x + 2] = bgr[2];
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// Random pixels: a JPEG of them is large (hundreds of kilobytes for VGA at the highest quality).
inline std::shared_ptr<CVPixelBuffer> noiseBGRA(int width, int height, unsigned seed = 1) {
    auto buffer = CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_32BGRA);
    // The same seed gives the same picture, so the size of its JPEG does not vary between runs.
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * y;
        for (int x = 0; x < width * 4; ++x) row[x] = static_cast<uint8_t>(random());
    }
    return buffer;
}

// Without an orientation the sample carries no orientation attachment at all, which is different
// from carrying 0.
inline std::shared_ptr<CMSampleBuffer> sampleOf(const std::shared_ptr<CVPixelBuffer>& buffer,
                                                std::optional<int64_t> orientation = std::nullopt) {
    std::shared_ptr<const platform::media::CMVideoFormatDescription> description;
    platform::media::CMVideoFormatDescription::createForImageBuffer(buffer, &description);
    std::shared_ptr<CMSampleBuffer> sample;
    CMSampleBuffer::createReadyWithImageBuffer(buffer, description, {}, &sample);
    if (orientation) sample->setAttachment(platform::replaykit::RPVideoSampleOrientationKey, *orientation);
    return sample;
}

inline std::vector<uint8_t> jpegOf(const CVPixelBuffer& buffer, int quality = 90) {
    return *platform::media::JPEGCodec::encode(buffer, quality);
}

// The announced size is also the size of the encoded picture, so header and body agree. Tests that
// need a mismatch build their message by hand.
inline std::vector<uint8_t> frameMessage(int width, int height, uint32_t orientation, std::array<uint8_t, 3> bgr) {
    return sdk::BroadcastFrameStream::serializeMessage(width, height, orientation, jpegOf(*solidBGRA(width, height, bgr)));
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Expects four bytes per pixel in the order blue, green, red, alpha, and leaves alpha out. Two
// pixels with blue 10 and 20 give a blue mean of 15.
inline std::array<double, 3> meanBGR(const CVPixelBuffer& buffer) {
    std::array<double, 3> sum{};
    for (int y = 0; y < buffer.height(); ++y) {
        const uint8_t* row = buffer.baseAddress() + buffer.bytesPerRow() * y;
        for (int x = 0; x < buffer.width(); ++x) {
            for (int c = 0; c < 3; ++c) sum[c] += row[4 * x + c];
        }
    }
    const double n = static_cast<double>(buffer.width()) * buffer.height();
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

struct ReceivedFrame {
    int width;
    int height;
    platform::webrtc::RTCVideoRotation rotation;
    std::array<double, 3> meanBGR;
};

// Collects the frames a frame reader delivers; waits are bounded.
class FrameSink {
public:
    void add(const std::shared_ptr<CVPixelBuffer>& buffer, platform::webrtc::RTCVideoRotation rotation) {
        // The average is taken before the lock, so a long pass over the pixels does not hold up a
        // waiting test. Only the numbers are kept, not the buffer.
        ReceivedFrame frame{buffer->width(), buffer->height(), rotation, meanBGR(*buffer)};
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        changed_.notify_all();
    }
    // Returns a copy of everything received so far: more than `count` if extra frames came, fewer
    // if the time ran out. Callers therefore check the size before they index. Frames that are
    // already there satisfy the wait at once.
    std::vector<ReceivedFrame> waitForFrames(size_t count, double seconds = 10) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return frames_.size() >= count; });
        return frames_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReceivedFrame> frames_;
};

// A private runtime directory and an app group named in the bundle for the life of the object.
class ScopedAppGroup {
public:
    ScopedAppGroup() {
        char pattern[] = "/tmp/pelorix-broadcast-XXXXXX";
        // mkdtemp fills in the X's and creates the directory with mode 0700, the mode the file
        // manager demands of it.
        runtime_ = ::mkdtemp(pattern);
        platform::foundation::FileManager::defaultManager().setRuntimeDirectoryForTesting(runtime_);
        platform::foundation::Bundle::main().setInfoDictionaryValue(sdk::BroadcastFrameStream::appGroupIdentifierKey,
                                                                   std::string("group.test.broadcast"));
    }
    ~ScopedAppGroup() {
        platform::foundation::Bundle::main().setInfoDictionaryValue(sdk::BroadcastFrameStream::appGroupIdentifierKey,
                                                                   std::nullopt);
        platform::foundation::FileManager::defaultManager().setRuntimeDirectoryForTesting("");
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
    const std::string& runtime() const { return runtime_; }
    std::string socketPath() const { return *sdk::BroadcastFrameStream::socketPath("group.test.broadcast"); }

private:
    std::string runtime_;
};

// A blocking client socket connected to `path`, with a receive time-out; -1 when it cannot connect.
inline int connectRaw(const std::string& path, double timeoutSeconds = 5) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed address, so the path stays terminated. A
    // longer path is cut.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Fractions of a second are dropped, so 2.7 waits 2 seconds. Zero would switch the time-out
    // off.
    timeval timeout{static_cast<time_t>(timeoutSeconds), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes: if 4000 of 10000 go out, the next pass offers
        // the remaining 6000. MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // signal that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Whether the peer closed the connection within the socket's receive time-out.
inline bool peerClosed(int fd) {
    char byte;
    while (true) {
        // Bytes that still arrive are read and thrown away, because the end of the stream comes
        // only after them.
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0) return true;
        // A peer that closes with unread data resets the connection, which counts as closed too. A
        // time-out gives another error and so answers false.
        if (n < 0) return errno == ECONNRESET;
    }
}

}  // namespace pelorix::testing
