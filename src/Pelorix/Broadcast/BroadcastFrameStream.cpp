/*
 * Holds what both ends of the broadcast socket share: finding the socket path in the app group
 * container, filling the Unix socket address, writing a frame message and mapping orientation
 * numbers to WebRTC rotations. serializeMessage() writes the format that BroadcastFrameMessage
 * parses, so field names and line ends must change in both together.
 */
#include "Pelorix/Broadcast/BroadcastFrameStream.h"

#include <sys/socket.h>

#include <cstring>

#include "Pelorix/Broadcast/BroadcastLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"

namespace pelorix::sdk {

std::optional<std::string> BroadcastFrameStream::appGroupIdentifier() {
    return platform::foundation::Bundle::main().stringForInfoDictionaryKey(appGroupIdentifierKey);
}

std::optional<std::string> BroadcastFrameStream::socketPath(const std::string& identifier) {
    // No container: nothing to log here (the file manager says in its own log why it refused one).
    auto container =
        platform::foundation::FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier(
            identifier);
    if (!container) return std::nullopt;
    return *container + "/" + socketFileName;
}

bool BroadcastFrameStream::makeAddress(const std::string& path, sockaddr_un* address) {
    // Checked before anything is written, because the memcpy below has no bound of its own; on
    // false the address is untouched.
    if (path.size() > maxSocketPathLength) {
        broadcastLog("failure: fd path is too long");
        return false;
    }
    // Zeroing first leaves a NUL after any path shorter than sun_path.
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

std::vector<uint8_t> BroadcastFrameStream::serializeMessage(int32_t width, int32_t height, uint32_t orientation,
                                                            const std::vector<uint8_t>& jpeg) {
    std::string header = "HTTP/1.1 200 OK\r\n";
    // Counts the JPEG bytes alone, without the header, since the reader uses it to find where the
    // next message starts.
    header += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
    header += "Buffer-Width: " + std::to_string(width) + "\r\n";
    header += "Buffer-Height: " + std::to_string(height) + "\r\n";
    header += "Buffer-Orientation: " + std::to_string(orientation) + "\r\n";
    header += "\r\n";
    std::vector<uint8_t> message;
    message.reserve(header.size() + jpeg.size());
    message.insert(message.end(), header.begin(), header.end());
    message.insert(message.end(), jpeg.begin(), jpeg.end());
    return message;
}

platform::webrtc::RTCVideoRotation BroadcastFrameStream::rotation(uint32_t orientation) {
    using platform::webrtc::RTCVideoRotation;
    // Orientation 6 gives rotation270 and 8 gives rotation90. Everything else, including 1, the
    // mirrored values and numbers out of range, falls to rotation0, so an odd number from the
    // stream never fails.
    switch (orientation) {
        case 3:
            return RTCVideoRotation::rotation180;
        case 6:
            return RTCVideoRotation::rotation270;
        case 8:
            return RTCVideoRotation::rotation90;
        default:
            return RTCVideoRotation::rotation0;
    }
}

}  // namespace pelorix::sdk
