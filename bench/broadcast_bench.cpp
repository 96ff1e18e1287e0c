// Screen-share broadcast: 1920x1080 frames through the whole path (JPEG encode, the message over a
// real Unix socket in pieces, reassembly, JPEG decode, hand-off to the capture callback), beside
// the same JPEG encode and decode without the socket as the floor. Process CPU per frame is
// reported alongside; items per second are frames per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastServerSocketConnection.h"
#include "Pelorix/Broadcast/SocketConnectionFrameReader.h"
#include "Pelorix/Broadcast/Uploader/BroadcastUploadSocketConnection.h"
#include "Pelorix/Broadcast/Uploader/SampleUploader.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/media/JPEGCodec.h"

namespace {

using namespace pelorix::sdk;
using platform::media::CVPixelBuffer;

// A screen-like frame: a soft gradient with a few busy blocks (text, icons).
std::shared_ptr<CVPixelBuffer> screenFrame() {
    auto buffer = CVPixelBuffer::create(1920, 1080, platform::media::kCVPixelFormatType_32BGRA);
    std::mt19937 random(3);
    for (int y = 0; y < 1080; ++y) {
        uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * y;
        for (int x = 0; x < 1920; ++x) {
            const bool busy = (x / 240 + y / 120) % 5 == 0;
            const uint8_t noise = busy ? static_cast<uint8_t>(random()) : 0;
            row[4 * x] = static_cast<uint8_t>(x / 8) ^ noise;
            row[4 * x + 1] = static_cast<uint8_t>(y / 5) ^ noise;
            row[4 * x + 2] = static_cast<uint8_t>(120) ^ noise;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

std::shared_ptr<platform::media::CMSampleBuffer> sampleOf(const std::shared_ptr<CVPixelBuffer>& buffer) {
    std::shared_ptr<const platform::media::CMVideoFormatDescription> description;
    platform::media::CMVideoFormatDescription::createForImageBuffer(buffer, &description);
    std::shared_ptr<platform::media::CMSampleBuffer> sample;
    platform::media::CMSampleBuffer::createReadyWithImageBuffer(buffer, description, {}, &sample);
    return sample;
}

void BM_BroadcastFrame1080p(benchmark::State& state) {
    char pattern[] = "/tmp/pelorix-bench-XXXXXX";
    const std::string runtime = ::mkdtemp(pattern);
    platform::foundation::FileManager::defaultManager().setRuntimeDirectoryForTesting(runtime);
    const std::string path = *BroadcastFrameStream::socketPath("group.bench");

    std::mutex mutex;
    std::condition_variable delivered;
    int frames = 0;
    auto reader = std::make_shared<SocketConnectionFrameReader>();
    reader->setDidCapture([&](const auto&, auto) {
        std::lock_guard lock(mutex);
        ++frames;
        delivered.notify_all();
    });
    reader->startCapture(BroadcastServerSocketConnection::create(path, reader));
    auto connection = BroadcastUploadSocketConnection::create(path);
    auto uploader = SampleUploader::create(connection);
    if (!connection->open()) {
        state.SkipWithError("no connection");
        return;
    }
    auto sample = sampleOf(screenFrame());
    auto waitForFrame = [&](int count) {
        std::unique_lock lock(mutex);
        return delivered.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= count; });
    };
    // Frames go in as fast as the path takes them: the next frame is encoded while the reader
    // decodes the previous one (the uploader keeps one message in flight, the reader one frame).
    int sent = 0;
    for (auto _ : state) {
        // The gate opens at the room-for-more event after the previous message's last piece.
        while (!uploader->send(sample)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++sent;
        if (!waitForFrame(sent - 1)) {
            state.SkipWithError("frame lost");
            break;
        }
    }
    waitForFrame(sent);
    state.SetItemsProcessed(state.iterations());
    connection->close();
    reader->stopCapture();
    platform::foundation::FileManager::defaultManager().setRuntimeDirectoryForTesting("");
    std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_BroadcastFrame1080p)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_Floor_BroadcastFrame1080p(benchmark::State& state) {
    auto frame = screenFrame();
    for (auto _ : state) {
        auto jpeg = platform::media::JPEGCodec::encode(*frame, 100);
        auto size = platform::media::JPEGCodec::readDimensions(jpeg->data(), jpeg->size());
        auto decoded = CVPixelBuffer::create(size->width, size->height, platform::media::kCVPixelFormatType_32BGRA);
        benchmark::DoNotOptimize(platform::media::JPEGCodec::decode(jpeg->data(), jpeg->size(), *decoded));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_BroadcastFrame1080p)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
