/*
 * Encodes one video sample at a time and feeds the message to the connection piece by piece.
 * send() closes the gate, encodes on the caller's thread, stores the message and queues the first
 * write; each later room event queues another. The gate opens again when a queued step finds
 * nothing pending. The state lock is held while the connection's lock is taken for a write, so the
 * connection must call its callbacks without holding its own.
 */
#include "Pelorix/Broadcast/Uploader/SampleUploader.h"

#include <algorithm>
#include <variant>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"
#include "platform/media/JPEGCodec.h"
#include "platform/replaykit/RPSampleBufferType.h"

namespace pelorix::sdk {

using platform::media::CMSampleBuffer;
using platform::media::CVPixelBuffer;
using platform::media::CVPixelBufferLockFlags;

namespace {

uint32_t orientationOf(const CMSampleBuffer& sample) {
    auto value = sample.attachment(platform::replaykit::RPVideoSampleOrientationKey);
    if (!value) return 0;
    // The range check comes before the cast: 6 stays 6, while -1 would turn into 4294967295 and
    // gives 0 instead.
    if (auto* number = std::get_if<int64_t>(&*value); number && *number >= 0 && *number <= UINT32_MAX) {
        return static_cast<uint32_t>(*number);
    }
    return 0;
}

}  // namespace

std::shared_ptr<SampleUploader> SampleUploader::create(std::shared_ptr<BroadcastUploadSocketConnection> connection) {
    std::shared_ptr<SampleUploader> uploader(new SampleUploader(std::move(connection)));
    // Must follow construction: weak_from_this() is empty until a shared_ptr owns the object.
    uploader->setupConnection();
    return uploader;
}

SampleUploader::SampleUploader(std::shared_ptr<BroadcastUploadSocketConnection> connection)
    : connection_(std::move(connection)), serialQueue_(platform::dispatch::DispatchQueue::serial("broadcast.sampleUploader")) {}

void SampleUploader::setupConnection() {
    connection_->setDidOpen([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->state_.mutate([](State& state) { state.isReady = true; });
    });
    connection_->setStreamHasSpaceAvailable([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Moves the work off the event thread, so room events and the first write of send() run
        // one after another.
        self->serialQueue_->async([weak] {
            if (auto self = weak.lock()) self->roomForMore();
        });
    });
}

bool SampleUploader::isReady() const { return state_.mutate([](State& state) { return state.isReady; }); }

bool SampleUploader::send(const std::shared_ptr<CMSampleBuffer>& sample) {
    const bool taken = state_.mutate([](State& state) {
        if (!state.isReady) return false;
        state.isReady = false;
        state.preparing = true;
        return true;
    });
    if (!taken) return false;
    // Encoding runs without the state lock, so room events are not held up by it. If it fails,
    // nothing is stored, the queued step reopens the gate, and send() still gives true.
    auto data = prepare(sample);
    state_.mutate([&](State& state) {
        state.dataToSend = std::move(data);
        state.byteIndex = 0;
        state.preparing = false;
    });
    serialQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->roomForMore();
    });
    return true;
}

void SampleUploader::roomForMore() {
    state_.mutate([this](State& state) {
        // The call that writes the last piece still gives true, so the gate waits for one more
        // event. A 25000-byte message goes out as 10240, 10240 and 4520 bytes if each write is
        // taken whole; the fourth call finds nothing and opens the gate.
        const bool more = sendDataChunk(state);
        // A frame taken but still being prepared keeps the gate closed; its own step opens it.
        state.isReady = !more && !state.preparing;
    });
}

bool SampleUploader::sendDataChunk(State& state) {
    if (!state.dataToSend) return false;
    const auto& data = *state.dataToSend;
    const auto left = static_cast<int64_t>(data.size()) - state.byteIndex;
    const auto size = std::min<int64_t>(left, static_cast<int64_t>(BroadcastFrameStream::maxChunkLength));
    const long written = connection_->writeToStream(data.data() + state.byteIndex, static_cast<size_t>(size));
    if (written > 0) {
        // The stream may take less than offered: after 4000 of 10240 bytes the next piece starts
        // at 4000. A result of 0 or less moves nothing, so the same bytes are offered again.
        state.byteIndex += written;
        if (written == left) {
            state.dataToSend.reset();
            state.byteIndex = 0;
        }
    } else {
        broadcastLog("writeBufferToStream failure");
    }
    return true;
}

std::optional<std::vector<uint8_t>> SampleUploader::prepare(const std::shared_ptr<CMSampleBuffer>& sample) {
    const auto& imageBuffer = sample ? sample->imageBuffer() : nullptr;
    if (!imageBuffer) {
        broadcastLog("image buffer not available");
        return std::nullopt;
    }
    imageBuffer->lockBaseAddress(CVPixelBufferLockFlags::readOnly);
    const int32_t width = imageBuffer->width();
    const int32_t height = imageBuffer->height();
    const uint32_t orientation = orientationOf(*sample);
    auto jpeg = jpegData(*imageBuffer);
    // Unlocked before the result is checked, so a failed encoding releases the buffer too.
    imageBuffer->unlockBaseAddress(CVPixelBufferLockFlags::readOnly);
    if (!jpeg) {
        broadcastLog("corrupted image buffer");
        return std::nullopt;
    }
    return BroadcastFrameStream::serializeMessage(width, height, orientation, *jpeg);
}

std::optional<std::vector<uint8_t>> SampleUploader::jpegData(const CVPixelBuffer& pixelBuffer) {
    return platform::media::JPEGCodec::encode(pixelBuffer, 100);
}

}  // namespace pelorix::sdk
