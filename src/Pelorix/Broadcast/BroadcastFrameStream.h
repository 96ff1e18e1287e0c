#pragma once
// What both ends of the broadcast frame stream agree on: the socket's place and address, the
// message layout and the limits the reader enforces.
//
// One message per frame, an HTTP/1.1 response:
//   HTTP/1.1 200 OK\r\n
//   Content-Length: <body bytes>\r\n
//   Buffer-Width: <pixels>\r\n
//   Buffer-Height: <pixels>\r\n
//   Buffer-Orientation: <image orientation number, or 0>\r\n
//   \r\n
//   <JPEG body>
// Messages follow one another with nothing between them.

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCTypes.h"

namespace pelorix::sdk {

class BroadcastFrameStream {
public:
    // Info.plist key naming the app group that the app and its extension share.
    static constexpr const char* appGroupIdentifierKey = "RTCAppGroupIdentifier";
    // File name of the socket in the app group's container.
    static constexpr const char* socketFileName = "rtc_SSFD";
    // The writer's pieces are at most this long, and so are the reader's reads.
    static constexpr size_t maxChunkLength = 10240;
    // Longest socket path in bytes: the 104-byte path field of the platform the extension comes
    // from, less the terminating zero. Both ends keep to it, so a path works on either.
    static constexpr size_t maxSocketPathLength = 103;
    static_assert(maxSocketPathLength < sizeof(sockaddr_un::sun_path));

    // Reader limits. A header (status line to the empty line) over maxHeaderLength bytes, or a
    // Content-Length over maxBodyLength, ends the connection; a frame whose width or height is over
    // maxFrameSide, or whose area is over maxFramePixels, is dropped.
    static constexpr size_t maxHeaderLength = 8 * 1024;
    static constexpr int64_t maxBodyLength = 32 * 1024 * 1024;
    static constexpr int32_t maxFrameSide = 8192;
    static constexpr int64_t maxFramePixels = 4096LL * 4096LL;

    // The app group's identifier from the main bundle's Info.plist, when it is text.
    static std::optional<std::string> appGroupIdentifier();
    // The socket path in the container of `identifier`; nothing, without a log line, when the
    // platform has no private container for it.
    static std::optional<std::string> socketPath(const std::string& identifier);

    // The address of `path`: family AF_UNIX, the path's bytes in a zero-filled path field. False,
    // after the log line "failure: fd path is too long", for a path of more than 103 bytes.
    static bool makeAddress(const std::string& path, sockaddr_un* address);

    // The serialised message of one frame.
    static std::vector<uint8_t> serializeMessage(int32_t width, int32_t height, uint32_t orientation,
                                                 const std::vector<uint8_t>& jpeg);

    // The frame rotation for an image orientation number: 3 gives 180, 6 gives 270, 8 gives 90,
    // every other number none.
    static platform::webrtc::RTCVideoRotation rotation(uint32_t orientation);
};

}  // namespace pelorix::sdk
