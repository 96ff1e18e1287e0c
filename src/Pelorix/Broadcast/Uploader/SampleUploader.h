#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Pelorix/Broadcast/Uploader/Atomic.h"
#include "Pelorix/Broadcast/Uploader/BroadcastUploadSocketConnection.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/CVPixelBuffer.h"

namespace pelorix::sdk {

// Turns video samples into messages of the broadcast frame stream and writes them through the
// connection in pieces of at most 10240 bytes, one piece per room-for-more event, with at most one
// frame in flight: a frame offered while a message is pending (or before the output stream has
// opened, or before the room-for-more event that follows the last piece) is dropped, never queued.
//
// Threads: send() on the thread that delivers samples; pieces are written on the serial queue
// "broadcast.sampleUploader"; the connection's callbacks arrive on its event thread. The gate and
// the pending message live in one Atomic: taking a frame is one step, so two frames can never both
// pass the gate, and the gate does not open while a taken frame is still being prepared.
class SampleUploader : public std::enable_shared_from_this<SampleUploader> {
public:
    // Makes the uploader and installs its didOpen and streamHasSpaceAvailable callbacks on the
    // connection (replacing what was there).
    static std::shared_ptr<SampleUploader> create(std::shared_ptr<BroadcastUploadSocketConnection> connection);

    // True when the frame was taken, false when it was dropped.
    bool send(const std::shared_ptr<platform::media::CMSampleBuffer>& sample);

    // Whether the next frame would be taken.
    bool isReady() const;

    // The serialised message of a sample: nothing, after "image buffer not available", for a sample
    // without an image buffer, or, after "corrupted image buffer", for one that cannot be encoded.
    static std::optional<std::vector<uint8_t>> prepare(const std::shared_ptr<platform::media::CMSampleBuffer>& sample);
    // The JPEG of a pixel buffer at its own size and the highest quality; nothing for a format
    // without an encoding (32-bit BGRA, NV12 and I420 have one).
    static std::optional<std::vector<uint8_t>> jpegData(const platform::media::CVPixelBuffer& pixelBuffer);

private:
    struct State {
        bool isReady = false;
        bool preparing = false;  // a taken frame not yet stored in dataToSend
        std::optional<std::vector<uint8_t>> dataToSend;
        int64_t byteIndex = 0;
    };

    explicit SampleUploader(std::shared_ptr<BroadcastUploadSocketConnection> connection);
    void setupConnection();
    // On serialQueue_: writes the next piece and sets the gate from the answer.
    void roomForMore();
    // Writes one piece; true when a message was pending. serialQueue_ only, with the state locked.
    bool sendDataChunk(State& state);

    mutable Atomic<State> state_;
    const std::shared_ptr<BroadcastUploadSocketConnection> connection_;
    const platform::dispatch::DispatchQueuePtr serialQueue_;
};

}  // namespace pelorix::sdk
