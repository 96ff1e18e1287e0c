/*
 * Parses one HTTP-style message from a byte stream and decodes its JPEG body into a pixel buffer.
 * appendBytes() gathers bytes up to the header's empty line, parseHeader() fills the fields and
 * the body length, appendBody() splits what follows between body and surplus, and unwrapMessage()
 * decodes the finished body. Completed and refused are final states, so each message needs its own
 * object. The completion callback runs inside the appendBytes() call that completes the body.
 */
#include "Pelorix/Broadcast/BroadcastFrameMessage.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <utility>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"
#include "platform/media/JPEGCodec.h"

namespace pelorix::sdk {

using platform::media::CVPixelBuffer;
using platform::media::CVPixelBufferLock;
using platform::media::CVPixelBufferLockFlags;
using platform::media::JPEGCodec;

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(std::string_view text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(start, end - start));
}

bool isToken(std::string_view name) {
    // Needed on its own, since all_of over an empty name would give true.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// A decimal of digits only, at most 18 of them (no sign, no blanks).
std::optional<int64_t> strictDecimal(const std::string& text) {
    // Eighteen digits stay below 10^18, which fits int64_t, so the loop below cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

int32_t BroadcastFrameMessage::intValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Capping at 2147483648, one above INT32_MAX, keeps long digit runs from overflowing and
        // still lets "-2147483648" reach INT32_MIN; the same digits without the sign are clamped
        // to 2147483647 at the end.
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int64_t BroadcastFrameMessage::appendBytes(const uint8_t* buffer, size_t length) {
    if (refusal_ || completed_) {
        // Bytes arriving after completion belong to the next message, so they join the surplus;
        // after a refusal they are dropped.
        if (completed_ && length > 0) surplus_.insert(surplus_.end(), buffer, buffer + length);
        return refusal_ ? -1 : 0;
    }
    if (!headerComplete_) {
        // The end mark may be split between two reads, so the search steps back three bytes: with
        // 100 bytes held, it starts at 97. Earlier bytes were already searched.
        const size_t searchFrom = header_.size() >= kHeaderEnd.size() - 1 ? header_.size() - (kHeaderEnd.size() - 1) : 0;
        header_.append(reinterpret_cast<const char*>(buffer), length);
        const size_t end = header_.find(kHeaderEnd, searchFrom);
        const bool tooLong = end == std::string::npos ? header_.size() > BroadcastFrameStream::maxHeaderLength
                                                      : end + kHeaderEnd.size() > BroadcastFrameStream::maxHeaderLength;
        if (tooLong) refuse("header over " + std::to_string(BroadcastFrameStream::maxHeaderLength) + " bytes");
        if (tooLong || end == std::string::npos) return -1;
        std::string rest = header_.substr(end + kHeaderEnd.size());
        // parseHeader() relies on every line, the status line included, ending in CRLF; cutting at
        // end instead would leave its last search without a match.
        header_.resize(end + 2);  // keep the last field line's end
        headerComplete_ = true;
        if (!parseHeader(header_)) return -1;
        // The declared length is only a claim until the bytes arrive, so at most 4 MiB is reserved
        // ahead; a longer body grows as it is read.
        body_.reserve(static_cast<size_t>(std::min<int64_t>(contentLength_, 4 * 1024 * 1024)));
        appendBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    } else {
        appendBody(buffer, length);
    }
    const int64_t missing = contentLength_ - static_cast<int64_t>(body_.size());
    if (missing > 0) return missing;

    // Set before the callback, which therefore sees isComplete() as true and can already call
    // takeSurplus(). A Content-Length of 0 also gets here, and unwrapMessage() then reports
    // failure for the empty body.
    completed_ = true;
    const bool success = unwrapMessage();
    if (didComplete_) didComplete_(success, *this);
    return 0;
}

std::vector<uint8_t> BroadcastFrameMessage::takeSurplus() { return std::exchange(surplus_, {}); }

void BroadcastFrameMessage::appendBody(const uint8_t* data, size_t length) {
    // With a length of 1000 and 990 bytes held, a read of 30 gives 10 to the body and 20 to the
    // surplus.
    const auto wanted = static_cast<size_t>(contentLength_ - static_cast<int64_t>(body_.size()));
    const size_t taken = std::min(wanted, length);
    body_.insert(body_.end(), data, data + taken);
    surplus_.insert(surplus_.end(), data + taken, data + length);
}

// The reason doubles as the refused flag that appendBytes() tests first. Partial data is cleared,
// so a refused message yields no surplus either.
void BroadcastFrameMessage::refuse(std::string reason) {
    refusal_ = std::move(reason);
    header_.clear();
    body_.clear();
    surplus_.clear();
}

bool BroadcastFrameMessage::parseHeader(const std::string& header) {
    size_t lineStart = header.find("\r\n");
    // "HTTP/1.1 200" is exactly 12 characters. Index 7, the minor version, is not checked, and
    // index 12 must be a blank if present, so "HTTP/1.1 2000" is refused.
    const std::string statusLine = header.substr(0, lineStart);
    // "HTTP/1.x 200" and an optional reason phrase.
    if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine.substr(8, 4) != " 200" ||
        (statusLine.size() > 12 && statusLine[12] != ' ')) {
        refuse("malformed status line");
        return false;
    }
    lineStart += 2;
    while (lineStart < header.size()) {
        const size_t lineEnd = header.find("\r\n", lineStart);
        const std::string_view line(header.data() + lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        // The name is not trimmed, so a blank before the colon or at the start of the line refuses
        // the message; this rules out folded lines too.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            refuse("malformed header field");
            return false;
        }
        const std::string name = lowercase(std::string(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        // Two lengths would leave the end of the body ambiguous. For other repeated names the last
        // value wins.
        if (name == "content-length" && fields_.count(name)) {
            refuse("repeated Content-Length");
            return false;
        }
        fields_[name] = std::move(value);
        lineStart = lineEnd + 2;
    }
    auto length = field("Content-Length");
    if (!length) {
        refuse("missing Content-Length");
        return false;
    }
    auto value = strictDecimal(*length);
    if (!value) {
        refuse("invalid Content-Length");
        return false;
    }
    if (*value > BroadcastFrameStream::maxBodyLength) {
        refuse("Content-Length over " + std::to_string(BroadcastFrameStream::maxBodyLength) + " bytes");
        return false;
    }
    contentLength_ = *value;
    return true;
}

std::optional<std::string> BroadcastFrameMessage::field(const std::string& name) const {
    auto it = fields_.find(lowercase(name));
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

bool BroadcastFrameMessage::unwrapMessage() {
    auto widthText = field("Buffer-Width");
    auto heightText = field("Buffer-Height");
    auto orientationText = field("Buffer-Orientation");
    if (!widthText || !heightText || !orientationText || body_.empty()) return false;

    const int32_t width = intValue(*widthText);
    const int32_t height = intValue(*heightText);
    // Stored before the size and image checks, so it can change even when no frame comes out.
    imageOrientation_ = static_cast<uint32_t>(intValue(*orientationText));

    // The product is taken in 64 bits, as two 32-bit sides could overflow an int.
    const bool sizeOk = width > 0 && height > 0 && width <= BroadcastFrameStream::maxFrameSide &&
                        height <= BroadcastFrameStream::maxFrameSide &&
                        int64_t{width} * int64_t{height} <= BroadcastFrameStream::maxFramePixels;
    if (!sizeOk) {
        broadcastLog("CVPixelBufferCreate failed", LogLevel::warning);
        return false;
    }
    // The image must state the size the header gave before any pixel memory is made for it.
    auto stated = JPEGCodec::readDimensions(body_.data(), body_.size());
    if (!stated || stated->width != width || stated->height != height) {
        broadcastLog("failure: frame body is not a JPEG of the stated size");
        return false;
    }
    auto buffer = CVPixelBuffer::create(width, height, platform::media::kCVPixelFormatType_32BGRA);
    if (!buffer) {
        broadcastLog("CVPixelBufferCreate failed", LogLevel::warning);
        return false;
    }
    bool decoded;
    {
        // The inner braces end the lock before the buffer is published in imageBuffer_.
        CVPixelBufferLock lock(*buffer, CVPixelBufferLockFlags::readWrite);
        decoded = JPEGCodec::decode(body_.data(), body_.size(), *buffer);
    }
    if (!decoded) {
        broadcastLog("failure: frame body does not decode");
        return false;
    }
    // Reached only after a full decode; on every earlier return imageBuffer_ stays null.
    imageBuffer_ = std::move(buffer);
    return true;
}

}  // namespace pelorix::sdk
