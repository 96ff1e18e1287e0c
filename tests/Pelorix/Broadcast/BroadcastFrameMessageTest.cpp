/*
 * Feeds raw bytes to a frame message and checks how it turns an HTTP response with a JPEG body
 * into a pixel buffer and an orientation. appendBytes returns the number of body bytes still
 * missing, 0 at the end, or -1 while the header is incomplete or after a refusal. A header that
 * cannot frame a message is refused and never completes, while a bad picture in a well-framed
 * message completes with failure, so the stream can go on. Bytes after the body are handed over by
 * takeSurplus and begin the next message. The last tests cover the rotation table and number
 * parsing.
 */
#include "Pelorix/Broadcast/BroadcastFrameMessage.h"

#include <gtest/gtest.h>

#include <climits>

#include "Pelorix/Broadcast/BroadcastTestSupport.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using namespace pelorix::testing;
using platform::webrtc::RTCVideoRotation;

namespace {

// What the completion callback last reported. The count of calls tells a message that never
// completed from one that completed with failure, and would reveal a second completion.
struct Outcome {
    int calls = 0;
    bool success = false;
    std::shared_ptr<CVPixelBuffer> buffer;
    uint32_t orientation = 0;
};

std::shared_ptr<BroadcastFrameMessage> recordingMessage(Outcome& outcome) {
    auto message = std::make_shared<BroadcastFrameMessage>();
    // The callback keeps a reference to the outcome, so the outcome must outlive the message; the
    // tests declare it first.
    message->setDidComplete([&outcome](bool success, BroadcastFrameMessage& m) {
        outcome.calls++;
        outcome.success = success;
        outcome.buffer = m.imageBuffer();
        outcome.orientation = m.imageOrientation();
    });
    return message;
}

// The header must already end with its blank line, since the body follows directly.
std::vector<uint8_t> withHeader(const std::string& header, const std::vector<uint8_t>& body) {
    auto bytes = bytesOf(header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

TEST(BroadcastFrameMessage, CompletesExactlyAtTheAnnouncedLengthAcrossManyReads) {
    const auto message = frameMessage(1170, 254, 6, {200, 60, 30});
    const std::string text(message.begin(), message.end());
    // The four bytes of the blank line belong to the header; everything after them is body.
    const size_t headerLength = text.find("\r\n\r\n") + 4;
    const int64_t bodyLength = static_cast<int64_t>(message.size() - headerLength);

    Outcome outcome;
    auto m = recordingMessage(outcome);
    EXPECT_EQ(m->appendBytes(message.data(), 10), -1);  // header incomplete
    // The rest of the header makes the announced length known, and none of the body has arrived
    // yet, so all of it is missing.
    EXPECT_EQ(m->appendBytes(message.data() + 10, headerLength - 10), bodyLength);
    size_t offset = headerLength;
    int64_t missing = bodyLength;
    while (missing > 0) {
        EXPECT_EQ(m->appendBytes(message.data() + offset, 0), missing);  // an empty read changes nothing
        // The last piece is cut to what is missing, so no byte goes past the body. A body of 2300
        // bytes would arrive as 1000, 1000 and 300.
        const size_t piece = std::min<size_t>(static_cast<size_t>(missing), 1000);
        // Checked before each piece, so a completion that comes too early is caught.
        EXPECT_EQ(outcome.calls, 0);
        missing = m->appendBytes(message.data() + offset, piece);
        offset += piece;
    }
    EXPECT_EQ(missing, 0);
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(outcome.buffer->width(), 1170);
    EXPECT_EQ(outcome.buffer->height(), 254);
    EXPECT_EQ(outcome.orientation, 6u);
    auto mean = meanBGR(*outcome.buffer);
    // JPEG is lossy, so the mean may differ a little from the colour that went in.
    EXPECT_NEAR(mean[0], 200, 4);
    EXPECT_NEAR(mean[2], 30, 4);
    EXPECT_TRUE(m->takeSurplus().empty());
}

TEST(BroadcastFrameMessage, BytesPastTheBodyAreKeptForTheNextMessage) {
    auto first = frameMessage(32, 32, 3, {10, 20, 30});
    auto second = frameMessage(48, 16, 8, {90, 90, 90});
    std::vector<uint8_t> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    Outcome a;
    auto m1 = recordingMessage(a);
    // The result is 0 and does not go negative, although more bytes came than the message needed.
    EXPECT_EQ(m1->appendBytes(stream.data(), stream.size()), 0);  // the whole stream in one read
    ASSERT_EQ(a.calls, 1);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.buffer->width(), 32);
    auto surplus = m1->takeSurplus();
    EXPECT_EQ(surplus, second);  // the second message starts at the first byte after the body
    // Taking the surplus empties it, so the same bytes cannot be fed to two messages.
    EXPECT_TRUE(m1->takeSurplus().empty());

    Outcome b;
    auto m2 = recordingMessage(b);
    // The surplus alone is a whole message; nothing of it was lost or used by the first.
    EXPECT_EQ(m2->appendBytes(surplus.data(), surplus.size()), 0);
    ASSERT_EQ(b.calls, 1);
    EXPECT_EQ(b.buffer->width(), 48);
    EXPECT_EQ(b.orientation, 8u);
}

TEST(BroadcastFrameMessage, HeadersThatBreakTheLimitsOrCannotFrameAMessageAreRefused) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string refusal;
    };
    // Valid picture fields without a length, so that the missing Content-Length is the only reason
    // for the refusal.
    const std::string fields = "Buffer-Width: 8\r\nBuffer-Height: 8\r\nBuffer-Orientation: 0\r\n";
    // The limits are met from just above: 33554433 is one more than 32 * 1024 * 1024, and a header
    // of over 8200 bytes is refused whether or not its end has arrived. Lengths with a sign,
    // trailing text or too many digits are not read in part. The repeated length is found although
    // the two names differ in case.
    std::vector<Case> cases = {
        {"endless header", bytesOf("HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a')), "header over 8192 bytes"},
        {"header ends past the limit", bytesOf("HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\n\r\n"),
         "header over 8192 bytes"},
        {"not a response", bytesOf("GET / HTTP/1.1\r\n\r\n"), "malformed status line"},
        {"other status", bytesOf("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), "malformed status line"},
        {"random bytes", bytesOf(std::string("\x01\x02\xff\r\n\r\n", 7)), "malformed status line"},
        {"field without colon", bytesOf("HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\n"), "malformed header field"},
        {"no length", bytesOf("HTTP/1.1 200 OK\r\n" + fields + "\r\n"), "missing Content-Length"},
        {"negative length", bytesOf("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"), "invalid Content-Length"},
        {"length with text", bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n"), "invalid Content-Length"},
        {"overflowing length", bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"),
         "invalid Content-Length"},
        {"length over the limit", bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n"),
         "Content-Length over 33554432 bytes"},
        {"repeated length", bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 4\r\ncontent-length: 40\r\n\r\n"),
         "repeated Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        auto m = recordingMessage(outcome);
        // An incomplete header also gives -1, so only refusal() tells whether more bytes could
        // still help.
        EXPECT_EQ(m->appendBytes(c.bytes.data(), c.bytes.size()), -1);
        ASSERT_TRUE(m->refusal());
        EXPECT_EQ(*m->refusal(), c.refusal);
        EXPECT_EQ(outcome.calls, 0);
        // A refused message takes nothing more and never completes.
        const auto more = frameMessage(8, 8, 0, {1, 2, 3});
        // This is a valid message on its own, but after a refusal the place where a new message
        // starts is no longer known, so it is not read.
        EXPECT_EQ(m->appendBytes(more.data(), more.size()), -1);
        EXPECT_EQ(outcome.calls, 0);
        EXPECT_TRUE(m->takeSurplus().empty());
    }
}

TEST(BroadcastFrameMessage, FramesThatCannotBeMadeAreDroppedAndTheMessageStillEnds) {
    const auto jpeg = jpegOf(*solidBGRA(64, 32, {5, 5, 5}));
    // The header will announce this shorter length, so the message itself is complete and only the
    // picture is cut off.
    auto truncated = std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    std::vector<uint8_t> noise(2000);
    // A fixed formula gives the same bytes in every run: 0, 138, 25 and so on.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 % 251);
    // Adds the blank line itself, so the fields passed in must each end with their own line break.
    auto header = [](size_t length, const std::string& fields) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + fields + "\r\n";
    };
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        bool warns;  // "CVPixelBufferCreate failed"
    };
    // A width of 4294967360 is 2^32 + 64: cut to 32 bits it would become 64, the true width, and
    // the frame would wrongly pass. The area case has 8000 * 8000 = 64 million pixels. Sizes that
    // allow no pixel buffer log a warning; a missing field, an empty body or a picture that does
    // not decode to the given size does not.
    std::vector<Case> cases = {
        {"no height", withHeader(header(jpeg.size(), "Buffer-Width: 64\r\nBuffer-Orientation: 0\r\n"), jpeg), false},
        {"no body", bytesOf(header(0, "Buffer-Width: 64\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n")), false},
        {"width 0", withHeader(header(jpeg.size(), "Buffer-Width: 0\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n"), jpeg),
         true},
        {"width not a number",
         withHeader(header(jpeg.size(), "Buffer-Width: wide\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n"), jpeg), true},
        {"side over the limit",
         withHeader(header(jpeg.size(), "Buffer-Width: 100000\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n"), jpeg),
         true},
        {"area over the limit",
         withHeader(header(jpeg.size(), "Buffer-Width: 8000\r\nBuffer-Height: 8000\r\nBuffer-Orientation: 0\r\n"), jpeg),
         true},
        {"overflowing side",
         withHeader(header(jpeg.size(), "Buffer-Width: 4294967360\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n"), jpeg),
         true},
        {"size other than the image's",
         withHeader(header(jpeg.size(), "Buffer-Width: 32\r\nBuffer-Height: 64\r\nBuffer-Orientation: 0\r\n"), jpeg), false},
        {"truncated image",
         withHeader(header(truncated.size(), "Buffer-Width: 64\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n"), truncated),
         false},
        {"body not an image",
         withHeader(header(noise.size(), "Buffer-Width: 64\r\nBuffer-Height: 32\r\nBuffer-Orientation: 0\r\n"), noise), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Outcome outcome;
        auto m = recordingMessage(outcome);
        // The body is consumed to its announced length even when its picture is useless, so the
        // next message would start at the right byte.
        EXPECT_EQ(m->appendBytes(c.bytes.data(), c.bytes.size()), 0);
        EXPECT_FALSE(m->refusal());
        // Unlike a refused header, a bad picture still reports its end, once and without a buffer.
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.success);
        EXPECT_FALSE(outcome.buffer);
        EXPECT_EQ(logs.contains("CVPixelBufferCreate failed"), c.warns);
    }
}

TEST(BroadcastFrameMessage, FieldNamesAreMatchedWithoutCaseAndUnknownFieldsIgnored) {
    const auto jpeg = jpegOf(*solidBGRA(16, 16, {0, 0, 0}));
    auto bytes = withHeader("HTTP/1.1 200 OK\r\nX-Extra: yes\r\nbuffer-width: 16\r\nBUFFER-HEIGHT:16\r\n"
                            "Buffer-Orientation:  3 \r\ncontent-length: " +
                                std::to_string(jpeg.size()) + "\r\n\r\n",
                            jpeg);
    Outcome outcome;
    auto m = recordingMessage(outcome);
    // The names come in three styles of case, one value follows its colon directly, and the
    // orientation has spaces on both sides.
    EXPECT_EQ(m->appendBytes(bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.orientation, 3u);
}

TEST(BroadcastFrameMessage, OrientationNumbersGiveTheirRotations) {
    const std::vector<std::pair<uint32_t, RTCVideoRotation>> table = {
        {3, RTCVideoRotation::rotation180}, {6, RTCVideoRotation::rotation270}, {8, RTCVideoRotation::rotation90},
        {0, RTCVideoRotation::rotation0},   {1, RTCVideoRotation::rotation0},   {2, RTCVideoRotation::rotation0},
        {4, RTCVideoRotation::rotation0},   {5, RTCVideoRotation::rotation0},   {7, RTCVideoRotation::rotation0},
        {9, RTCVideoRotation::rotation0},   {static_cast<uint32_t>(-1), RTCVideoRotation::rotation0},
    };
    // Only 3, 6 and 8 turn the picture; all other numbers, also those out of range, count as
    // unrotated. The -1 in the table becomes 4294967295 as an unsigned number.
    for (auto [orientation, rotation] : table) EXPECT_EQ(BroadcastFrameStream::rotation(orientation), rotation) << orientation;
}

TEST(BroadcastFrameMessage, IntValueReadsLikeThePlatformsStringToInt) {
    const std::vector<std::pair<std::string, int32_t>> table = {
        {"42", 42}, {"  7", 7}, {"+9", 9}, {"-3", -3}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    // Leading spaces and a sign are accepted and reading stops at the first character that is no
    // digit, so "12abc" gives 12. Without digits the value is 0, and a number too large is held at
    // the nearest 32-bit limit. Content-Length is stricter and refuses "12abc".
    for (const auto& [text, value] : table) EXPECT_EQ(BroadcastFrameMessage::intValue(text), value) << text;
}

}  // namespace
