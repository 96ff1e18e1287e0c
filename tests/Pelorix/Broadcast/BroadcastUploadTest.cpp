#include "Pelorix/Broadcast/Uploader/BroadcastUploadSocketConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "Pelorix/Broadcast/BroadcastTestSupport.h"
#include "Pelorix/Broadcast/Uploader/SampleUploader.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using namespace pelorix::testing;

namespace {

// A listening socket at `path` that the test drives by hand (the app's side, without a reader).
struct RawListener {
    int fd = -1;
    explicit RawListener(const std::string& path) {
        ::unlink(path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~RawListener() { ::close(fd); }
    int accept(int receiveBuffer = 0) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (receiveBuffer > 0) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return client;
    }
};

// Reads exactly `count` bytes (a few at a time, to keep the writer's socket full); fewer on time-out.
std::vector<uint8_t> readExactly(int fd, size_t count, size_t step = 1 << 20) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(step);
    while (out.size() < count) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(step, count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// The sizes offered to writeToStream, from its log lines.
std::vector<size_t> offeredPieces(const LogCapture& logs) {
    std::vector<size_t> sizes;
    const std::string prefix = "client stream writeToStream ";
    for (const auto& message : logs.messages()) {
        if (message.rfind(prefix, 0) == 0) sizes.push_back(std::stoul(message.substr(prefix.size())));
    }
    return sizes;
}

struct UploadTest : ::testing::Test {
    ScopedAppGroup group;
    LogCapture logs;
    std::string path = group.socketPath();
};

TEST_F(UploadTest, AnAttemptBeforeTheAppListensFailsAndKeepsTheSocket) {
    auto connection = BroadcastUploadSocketConnection::create(path);
    ASSERT_TRUE(connection);
    const int handle = connection->socketHandle();
    EXPECT_FALSE(connection->open());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"open socket connection", "failure: socket file missing"}));

    // A socket file left behind with no listener: the file check passes, the connect fails.
    { RawListener stale(path); }
    logs.clear();
    EXPECT_FALSE(connection->open());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"open socket connection", "failure: -1"}));
    EXPECT_EQ(connection->socketHandle(), handle);  // the next attempt reuses the same socket

    RawListener listener(path);
    std::atomic<int> opened{0};
    connection->setDidOpen([&] { opened++; });
    logs.clear();
    ASSERT_TRUE(connection->open());
    const int server = listener.accept();
    ASSERT_TRUE(waitUntil([&] { return opened.load() == 1; }, 5));
    ASSERT_TRUE(waitUntil([&] { return logs.contains("client stream hasSpaceAvailable"); }, 5));
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "client stream open completed"), 2);
    EXPECT_EQ(opened.load(), 1);

    connection->close();
    EXPECT_EQ(connection->socketHandle(), -1);  // a closed connection forgets its socket
    logs.clear();
    const uint8_t byte = 1;
    EXPECT_EQ(connection->writeToStream(&byte, 1), 0);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"client stream writeToStream 1"}));
    EXPECT_TRUE(peerClosed(server));
    ::close(server);
}

// A listening socket at `path` whose credentials are another user's: a child process takes the
// socket bound here, drops to uid `uid` and listens on it, which stamps the socket with that uid; the
// socket stays with this process after the child ends.
struct ForeignListener {
    int fd = -1;
    ForeignListener(const std::string& path, uid_t uid) {
        ::unlink(path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls here: the parent has other threads.
            if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(2);
            ::_exit(::listen(fd, 4) == 0 ? 0 : 3);
        }
        int status = -1;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ~ForeignListener() { ::close(fd); }
};

TEST_F(UploadTest, AServerOfAnotherUserIsRefusedAndTheNextAttemptCanReachOurs) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to listen as another user";
    auto connection = BroadcastUploadSocketConnection::create(path);
    ASSERT_TRUE(connection);
    const int handle = connection->socketHandle();
    std::atomic<int> opened{0};
    connection->setDidOpen([&] { opened++; });
    {
        ForeignListener foreign(path, 65534);
        EXPECT_FALSE(connection->open());
        EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                       "open socket connection",
                                       "failure: the server runs as uid 65534, not as this user (uid 0)"}));
        // The foreign server got a connection that carries nothing and is already closed.
        const int accepted = ::accept4(foreign.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        timeval timeout{5, 0};
        ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        EXPECT_TRUE(peerClosed(accepted));
        ::close(accepted);
    }
    EXPECT_EQ(connection->socketHandle(), handle);
    EXPECT_EQ(opened.load(), 0);

    // Our own server, at the same path: the next attempt connects with a fresh socket.
    RawListener listener(path);
    logs.clear();
    ASSERT_TRUE(connection->open());
    const int server = listener.accept();
    ASSERT_TRUE(waitUntil([&] { return opened.load() == 1; }, 5));
    const uint8_t byte = 7;
    EXPECT_EQ(connection->writeToStream(&byte, 1), 1);
    uint8_t received = 0;
    EXPECT_EQ(::recv(server, &received, 1, 0), 1);
    EXPECT_EQ(received, 7);
    connection->close();
    ::close(server);
}

TEST_F(UploadTest, TheAppClosingItsEndClosesTheConnectionBeforeReportingIt) {
    RawListener listener(path);
    auto connection = BroadcastUploadSocketConnection::create(path);
    std::promise<std::pair<bool, int>> closed;  // (had an error, socket handle seen in the callback)
    connection->setDidClose([&](const std::optional<platform::foundation::NSError>& error) {
        closed.set_value({error.has_value(), connection->socketHandle()});
    });
    ASSERT_TRUE(connection->open());
    ::close(listener.accept());
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [hadError, handle] = future.get();
    EXPECT_FALSE(hadError);
    EXPECT_EQ(handle, -1);
    EXPECT_TRUE(logs.contains("client stream hasBytesAvailable"));
    EXPECT_TRUE(logs.contains("server socket closed"));
}

struct UploaderTest : UploadTest {
    RawListener listener{path};
    std::shared_ptr<BroadcastUploadSocketConnection> connection = BroadcastUploadSocketConnection::create(path);
    std::shared_ptr<SampleUploader> uploader = SampleUploader::create(connection);
    int server = -1;

    void connect(int sendBuffer = 0, int receiveBuffer = 0) {
        if (sendBuffer > 0) {
            ::setsockopt(connection->socketHandle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
        ASSERT_TRUE(connection->open());
        server = listener.accept(receiveBuffer);
        ASSERT_TRUE(waitUntil([&] { return uploader->isReady(); }, 5));
    }
    void TearDown() override {
        connection->close();
        if (server >= 0) ::close(server);
    }
};

TEST_F(UploaderTest, AMessageGoesOutInPiecesOfAtMost10240Bytes) {
    connect();
    auto sample = sampleOf(noiseBGRA(160, 120), 6);
    const auto expected = *SampleUploader::prepare(sample);
    logs.clear();
    ASSERT_TRUE(uploader->send(sample));
    EXPECT_EQ(readExactly(server, expected.size()), expected);
    ASSERT_TRUE(waitUntil([&] { return uploader->isReady(); }, 5));  // opened by the next room-for-more event
    std::vector<size_t> pieces(expected.size() / 10240, 10240);
    if (expected.size() % 10240) pieces.push_back(expected.size() % 10240);
    EXPECT_EQ(offeredPieces(logs), pieces);
    const std::string text(expected.begin(), expected.end());
    EXPECT_NE(text.find("Buffer-Width: 160\r\n"), std::string::npos);
    EXPECT_NE(text.find("Buffer-Height: 120\r\n"), std::string::npos);
    EXPECT_NE(text.find("Buffer-Orientation: 6\r\n"), std::string::npos);
}

TEST_F(UploaderTest, OneFrameInFlightAndShortWritesResumeAtTheRightByte) {
    connect(/*sendBuffer=*/4096, /*receiveBuffer=*/4096);
    auto first = sampleOf(noiseBGRA(320, 240, 1));
    auto second = sampleOf(noiseBGRA(320, 240, 2), 3);
    const auto firstBytes = *SampleUploader::prepare(first);
    const auto secondBytes = *SampleUploader::prepare(second);
    logs.clear();
    ASSERT_TRUE(uploader->send(first));
    // The socket holds only a few kilobytes and nobody reads: every further frame is dropped.
    int taken = 0;
    for (int i = 0; i < 20; ++i) taken += uploader->send(second) ? 1 : 0;
    EXPECT_EQ(taken, 0);

    // Read slowly; the bytes must be the message exactly, however the writes were cut.
    EXPECT_EQ(readExactly(server, firstBytes.size(), 3000), firstBytes);
    ASSERT_TRUE(waitUntil([&] { return uploader->isReady(); }, 5));
    const auto pieces = offeredPieces(logs);
    for (size_t size : pieces) EXPECT_LE(size, 10240u);
    EXPECT_GT(pieces.size(), (firstBytes.size() + 10239) / 10240);  // some writes took less than offered

    // The next message starts right behind the last byte of the first.
    ASSERT_TRUE(uploader->send(second));
    EXPECT_EQ(readExactly(server, secondBytes.size(), 3000), secondBytes);
}

TEST_F(UploaderTest, AFrameThatCannotBePreparedIsDroppedAndTheGateReopens) {
    connect();
    EXPECT_TRUE(uploader->send(nullptr));
    ASSERT_TRUE(waitUntil([&] { return uploader->isReady(); }, 5));
    EXPECT_TRUE(logs.contains("image buffer not available"));
    auto unsupported = sampleOf(CVPixelBuffer::create(16, 16, platform::media::kCVPixelFormatType_OneComponent8));
    EXPECT_TRUE(uploader->send(unsupported));
    ASSERT_TRUE(waitUntil([&] { return uploader->isReady(); }, 5));
    EXPECT_TRUE(logs.contains("corrupted image buffer"));
    EXPECT_TRUE(offeredPieces(logs).empty());
    // And a good frame still goes out whole.
    auto sample = sampleOf(solidBGRA(64, 64, {1, 2, 3}));
    const auto expected = *SampleUploader::prepare(sample);
    ASSERT_TRUE(uploader->send(sample));
    EXPECT_EQ(readExactly(server, expected.size()), expected);
}

TEST(SampleUploaderMessage, OrientationComesFromTheAttachmentOrIsZero) {
    const std::vector<std::pair<std::optional<int64_t>, std::string>> table = {
        {std::nullopt, "Buffer-Orientation: 0\r\n"},
        {6, "Buffer-Orientation: 6\r\n"},
        {-4, "Buffer-Orientation: 0\r\n"},  // not an unsigned number
    };
    for (const auto& [orientation, line] : table) {
        auto bytes = SampleUploader::prepare(sampleOf(solidBGRA(1170, 2532, {0, 0, 0}), orientation));
        ASSERT_TRUE(bytes);
        const std::string text(bytes->begin(), bytes->end());
        EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(text.find(line), std::string::npos);
        EXPECT_NE(text.find("Buffer-Width: 1170\r\n"), std::string::npos);
        EXPECT_NE(text.find("Buffer-Height: 2532\r\n"), std::string::npos);
        const size_t body = text.find("\r\n\r\n") + 4;
        auto size = platform::media::JPEGCodec::readDimensions(bytes->data() + body, bytes->size() - body);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 1170);
        EXPECT_EQ(size->height, 2532);
        EXPECT_NE(text.find("Content-Length: " + std::to_string(bytes->size() - body) + "\r\n"), std::string::npos);
    }
}

}  // namespace

namespace {

TEST_F(UploaderTest, TheAppClosingInTheMiddleOfAMessageIsAPlainClose) {
    std::promise<bool> closed;  // whether an error came with it
    connection->setDidClose([&](const std::optional<platform::foundation::NSError>& error) {
        closed.set_value(error.has_value());
    });
    connect(/*sendBuffer=*/4096, /*receiveBuffer=*/4096);
    ASSERT_TRUE(uploader->send(sampleOf(noiseBGRA(320, 240))));
    EXPECT_EQ(readExactly(server, 5000).size(), 5000u);  // part of the message, then the app goes
    ::close(server);
    server = -1;
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(logs.contains("server socket closed"));
    EXPECT_EQ(connection->socketHandle(), -1);
}

}  // namespace

namespace {

TEST_F(UploaderTest, FramesOfferedAtOnceFromManyThreadsLetExactlyOneThrough) {
    connect(/*sendBuffer=*/4096, /*receiveBuffer=*/4096);
    std::vector<std::shared_ptr<CMSampleBuffer>> samples;
    for (unsigned i = 0; i < 8; ++i) samples.push_back(sampleOf(noiseBGRA(200, 150, i + 10)));
    std::atomic<int> waiting{8};
    std::atomic<int> taken{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            waiting--;
            while (waiting.load() > 0) std::this_thread::yield();  // all offer together
            if (uploader->send(samples[static_cast<size_t>(i)])) {
                taken++;
                winner = i;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(taken.load(), 1);
    // The one message on the wire is the winner's, whole.
    const auto expected = *SampleUploader::prepare(samples[static_cast<size_t>(winner.load())]);
    EXPECT_EQ(readExactly(server, expected.size(), 3000), expected);
}

}  // namespace
