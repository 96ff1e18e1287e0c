// Fuzz target: the broadcast frame reader's message assembly. The input is cut into reads (the
// first byte picks the read size) and fed through consecutive messages the way the frame reader
// does, carrying the bytes past each message into the next.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "Pelorix/Broadcast/BroadcastFrameMessage.h"
#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "platform/logging/Logging.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::cerr << "fuzz property violated: " << what << "\n";
    std::abort();
}

void feed(std::shared_ptr<pelorix::sdk::BroadcastFrameMessage>& message, const uint8_t* data, size_t length) {
    using pelorix::sdk::BroadcastFrameMessage;
    using pelorix::sdk::BroadcastFrameStream;
    std::vector<uint8_t> carried;
    while (true) {
        if (!message) message = std::make_shared<BroadcastFrameMessage>();
        int completions = 0;
        message->setDidComplete([&completions](bool success, BroadcastFrameMessage& m) {
            ++completions;
            const auto& buffer = m.imageBuffer();
            if (success != (buffer != nullptr)) fail("success without a frame, or a frame without success");
            if (buffer && (buffer->width() > BroadcastFrameStream::maxFrameSide ||
                           buffer->height() > BroadcastFrameStream::maxFrameSide)) {
                fail("frame over the size limit");
            }
        });
        const int64_t missing = message->appendBytes(data, length);
        if (missing < -1 || missing > BroadcastFrameStream::maxBodyLength) fail("missing count out of range");
        if (completions > 1) fail("completed twice");
        if ((missing == 0) != (completions == 1)) fail("completion and missing count disagree");
        if (message->refusal()) {
            if (missing != -1) fail("refused message still counts bytes");
            message.reset();  // the reader closes the connection here
            return;
        }
        carried = message->takeSurplus();
        if (missing == 0) message.reset();  // the next bytes start a new message
        if (carried.empty()) return;
        data = carried.data();
        length = carried.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        platform::logging::LoggingSystem::bootstrapForTesting([](const std::string&) { return nullptr; });
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const size_t readSize = 1 + data[0] * 64;
    std::shared_ptr<pelorix::sdk::BroadcastFrameMessage> message;
    for (size_t offset = 1; offset < size; offset += readSize) {
        feed(message, data + offset, std::min(readSize, size - offset));
    }
    return 0;
}
