#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/CVPixelBuffer.h"

namespace pelorix::sdk {

// Assembles one message of the broadcast frame stream (see BroadcastFrameStream) from the bytes
// read off the socket, and decodes its frame. The reader's door for outside input: everything here
// is checked before it is used.
//  - The header is read up to its empty line; a header over BroadcastFrameStream::maxHeaderLength
//    bytes, a status line that is not HTTP/1.x 200, a malformed field line, a missing, repeated or
//    non-decimal "Content-Length", or one over maxBodyLength refuses the message (refusal() says
//    why); a refused message takes no more bytes.
//  - The body is exactly Content-Length bytes; bytes past its end are kept (takeSurplus()) as the
//    start of the next message.
//  - A complete message calls didComplete with whether a frame came out: "Buffer-Width",
//    "Buffer-Height" and "Buffer-Orientation" present, the size within the frame limits
//    ("CVPixelBufferCreate failed" otherwise), and the body a complete JPEG of exactly that size,
//    decoded into a new 32-bit BGRA pixel buffer (imageBuffer()).
// Not thread-safe: one reader thread uses it.
class BroadcastFrameMessage {
public:
    using DidComplete = std::function<void(bool success, BroadcastFrameMessage& message)>;

    // Appends bytes read from the stream. Gives the number of body bytes still missing, 0 when the
    // message completed with these bytes (didComplete has run), or -1 while the header is
    // incomplete or after a refusal.
    int64_t appendBytes(const uint8_t* buffer, size_t length);

    // Bytes that came after the end of this message; handed out once.
    std::vector<uint8_t> takeSurplus();

    const std::optional<std::string>& refusal() const { return refusal_; }
    bool isComplete() const { return completed_; }
    const std::shared_ptr<platform::media::CVPixelBuffer>& imageBuffer() const { return imageBuffer_; }
    // The "Buffer-Orientation" number of a completed message; 1 (up) before.
    uint32_t imageOrientation() const { return imageOrientation_; }

    void setDidComplete(DidComplete didComplete) { didComplete_ = std::move(didComplete); }

    // The integer value of a field text as the platform's string-to-int reads it: leading blanks, an
    // optional sign and the digits up to the first other character; 0 when there are none;
    // clamped to the 32-bit range.
    static int32_t intValue(const std::string& text);

private:
    bool parseHeader(const std::string& header);
    void appendBody(const uint8_t* data, size_t length);
    bool unwrapMessage();
    void refuse(std::string reason);
    std::optional<std::string> field(const std::string& name) const;

    std::string header_;
    bool headerComplete_ = false;
    std::map<std::string, std::string> fields_;  // names in lower case
    int64_t contentLength_ = 0;
    std::vector<uint8_t> body_;
    std::vector<uint8_t> surplus_;
    bool completed_ = false;
    std::optional<std::string> refusal_;
    std::shared_ptr<platform::media::CVPixelBuffer> imageBuffer_;
    uint32_t imageOrientation_ = 1;
    DidComplete didComplete_;
};

}  // namespace pelorix::sdk
