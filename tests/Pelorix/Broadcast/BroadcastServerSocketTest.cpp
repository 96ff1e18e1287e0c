/*
 * Exercises the app's end of the broadcast socket with raw clients and hand-made byte streams, and
 * judges it by the decoded frames, the log lines and what the client sees of its connection. In
 * the fixture, bytes sent by a client pass through the server connection to the frame reader,
 * whose capture callback stores each decoded image in the sink. Decoding runs apart from the test
 * thread, so a test waits with a bound before it asserts. The address tests open servers directly,
 * and the last test puts the reader on a socket pair with its own run loop to watch its read
 * sizes.
 */
#include "Pelorix/Broadcast/BroadcastServerSocketConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "Pelorix/Broadcast/SocketConnectionFrameReader.h"
#include "Pelorix/Broadcast/BroadcastTestSupport.h"
#include "platform/foundation/RunLoop.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using namespace pelorix::testing;
using platform::webrtc::RTCVideoRotation;

namespace {

// The app side over a real socket: server -> frame reader -> sink.
struct BroadcastServerTest : ::testing::Test {
    // Members are destroyed in reverse order, so the server and the reader go before the sink that
    // the capture callback writes to, and the group's directory goes last.
    ScopedAppGroup group;
    LogCapture logs;
    FrameSink sink;
    std::shared_ptr<SocketConnectionFrameReader> reader = std::make_shared<SocketConnectionFrameReader>();
    std::shared_ptr<BroadcastServerSocketConnection> server;

    // The callback is set before startCapture, so the first decoded frame already has a receiver.
    // Tests that need a fresh server or another path call this again with the same reader.
    void start(const std::string& path) {
        server = BroadcastServerSocketConnection::create(path, reader);
        ASSERT_TRUE(server);
        reader->setDidCapture([this](const auto& buffer, auto rotation) { sink.add(buffer, rotation); });
        reader->startCapture(server);
    }
    void SetUp() override { start(group.socketPath()); }
    // The callback holds `this`, so capture stops before the fixture goes away. Some tests have
    // stopped the reader by then, which makes this a repeated stop.
    void TearDown() override { reader->stopCapture(); }

    // Whether the reader dropped its connection (closing the server) within a bound.
    bool readerStopped() {
        return waitUntil([&] { return reader->connection() == nullptr; }, 5);
    }
};

TEST_F(BroadcastServerTest, FramesArriveDecodedWithTheirRotations) {
    // A null connection here would mean that the server failed to open during SetUp.
    ASSERT_NE(reader->connection(), nullptr);
    const int client = connectRaw(group.socketPath());
    ASSERT_GE(client, 0);
    const std::vector<std::pair<uint32_t, RTCVideoRotation>> table = {
        {1, RTCVideoRotation::rotation0},
        {3, RTCVideoRotation::rotation180},
        {6, RTCVideoRotation::rotation270},
        {8, RTCVideoRotation::rotation90},
    };
    // All four back to back in one write: each message starts right after the previous body.
    std::vector<uint8_t> stream;
    for (auto [orientation, rotation] : table) {
        auto message = frameMessage(360, 640, orientation, {200, 100, 50});
        stream.insert(stream.end(), message.begin(), message.end());
    }
    ASSERT_TRUE(sendAll(client, stream));
    auto frames = sink.waitForFrames(4);
    ASSERT_EQ(frames.size(), 4u);
    // Frames must come out in the order of their messages, so frame i is checked against row i of
    // the table.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].width, 360);
        EXPECT_EQ(frames[i].height, 640);
        EXPECT_EQ(frames[i].rotation, table[i].second);
        // JPEG is lossy, so a solid colour comes back only approximately: a blue mean from 196 to
        // 204 passes for 200.
        EXPECT_NEAR(frames[i].meanBGR[0], 200, 4);
        EXPECT_NEAR(frames[i].meanBGR[1], 100, 4);
    }
    EXPECT_TRUE(logs.contains("streams open"));
    EXPECT_TRUE(logs.contains("server stream open completed"));
    ::close(client);
}

TEST_F(BroadcastServerTest, TheEndOfTheStreamClosesTheServer) {
    const int client = connectRaw(group.socketPath());
    ASSERT_GE(client, 0);
    // Waiting for a decoded frame proves that the client was accepted, so the close that follows
    // ends a running stream and not a pending connection.
    ASSERT_TRUE(sendAll(client, frameMessage(64, 64, 0, {1, 2, 3})));
    ASSERT_EQ(sink.waitForFrames(1).size(), 1u);
    ::close(client);
    ASSERT_TRUE(readerStopped());
    // The stream thread's last line comes after the server has closed.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("streams stopped"); }, 5));
    EXPECT_TRUE(logs.contains("server stream end encountered"));
    EXPECT_TRUE(logs.contains("closing server socket"));
    // Closing leaves the socket file in place, but without a listener behind it the connect fails.
    EXPECT_EQ(connectRaw(group.socketPath()), -1);  // nobody listens any more
}

TEST_F(BroadcastServerTest, ASecondClientIsRefusedAndTheFirstKeepsStreaming) {
    const int first = connectRaw(group.socketPath());
    ASSERT_GE(first, 0);
    // The first client must hold the only place before the second one connects; its decoded frame
    // shows that it does.
    ASSERT_TRUE(sendAll(first, frameMessage(64, 64, 0, {10, 10, 10})));
    ASSERT_EQ(sink.waitForFrames(1).size(), 1u);

    const int second = connectRaw(group.socketPath());
    // The kernel completes a connect to a listening socket before the server accepts it, so the
    // refusal shows up only afterwards, as a close.
    ASSERT_GE(second, 0);
    // The result is ignored because the server may close the connection before or during this
    // send.
    sendAll(second, frameMessage(64, 64, 0, {90, 90, 90}));
    EXPECT_TRUE(peerClosed(second));
    EXPECT_TRUE(logs.contains("failure: refused a second client"));

    // Size 32 and orientation 3 differ from both earlier messages, so a frame leaked from the
    // second client could not pass for this one.
    ASSERT_TRUE(sendAll(first, frameMessage(32, 32, 3, {10, 10, 10})));
    auto frames = sink.waitForFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].width, 32);
    EXPECT_EQ(frames[1].rotation, RTCVideoRotation::rotation180);
    ::close(first);
    ::close(second);
}

TEST_F(BroadcastServerTest, MessagesOverTheLimitsOrGarbageEndTheConnection) {
    const auto jpeg = jpegOf(*solidBGRA(64, 64, {1, 1, 1}));
    std::vector<uint8_t> random(300000);
    // The fixed seed gives the same bytes on every run.
    std::mt19937 generator(7);
    for (auto& byte : random) byte = static_cast<uint8_t>(generator());
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"oversized header", bytesOf("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a')),
         "broadcast message refused: header over 8192 bytes"},
        {"lying Content-Length over the limit",
         bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\nBuffer-Width: 64\r\nBuffer-Height: 64\r\n"
                 "Buffer-Orientation: 0\r\n\r\n"),
         "broadcast message refused: Content-Length over"},
        // A length shorter than the body: the image is cut (dropped), and the rest of it in front of
        // the next message is no message.
        {"lying Content-Length short of the body",
         [&] {
             // With a 1000-byte JPEG the header would claim 900. The reader takes 900 bytes as the
             // image, and the last 100 then stand where the next status line is expected.
             auto bytes = bytesOf("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(jpeg.size() - 100) +
                                  "\r\nBuffer-Width: 64\r\nBuffer-Height: 64\r\nBuffer-Orientation: 0\r\n\r\n");
             bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
             auto next = frameMessage(64, 64, 0, {1, 1, 1});
             bytes.insert(bytes.end(), next.begin(), next.end());
             return bytes;
         }(),
         "broadcast message refused: malformed status line"},
        {"random bytes", random, "broadcast message refused:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case uses the server from SetUp. Each later one finds the pointer reset at the
        // end of the previous pass and starts a new server on the same path.
        if (!server) start(group.socketPath());
        logs.clear();
        const int client = connectRaw(group.socketPath());
        ASSERT_GE(client, 0);
        // A failed send is acceptable here: the server may hang up while the rest of a large case,
        // such as the 300000 random bytes, is still being written.
        sendAll(client, c.bytes);
        EXPECT_TRUE(peerClosed(client));
        EXPECT_TRUE(readerStopped());
        EXPECT_TRUE(logs.contains(c.logLine));
        // Zero also holds for the short Content-Length: its cut image is dropped, and the valid
        // message behind it is never reached.
        EXPECT_EQ(sink.count(), 0u);
        ::close(client);
        server.reset();
    }
}

TEST_F(BroadcastServerTest, ATruncatedImageIsDroppedAndTheNextFrameStillComes) {
    const int client = connectRaw(group.socketPath());
    ASSERT_GE(client, 0);
    const auto jpeg = jpegOf(*solidBGRA(64, 64, {1, 1, 1}));
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    // The message is built from the cut bytes, so its framing is intact and only the decoding
    // fails. That is why the connection survives here, unlike with a Content-Length that disagrees
    // with the body.
    auto stream = BroadcastFrameStream::serializeMessage(64, 64, 0, cut);
    auto good = frameMessage(48, 48, 8, {5, 6, 7});
    stream.insert(stream.end(), good.begin(), good.end());
    ASSERT_TRUE(sendAll(client, stream));
    auto frames = sink.waitForFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    // The size 48 tells the good frame from the cut one, which announced 64.
    EXPECT_EQ(frames[0].width, 48);
    EXPECT_EQ(frames[0].rotation, RTCVideoRotation::rotation90);
    EXPECT_TRUE(logs.contains("failure: frame body"));
    ::close(client);
}

TEST_F(BroadcastServerTest, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user id";
    // A directory any user can reach, so that the other user's connect gets as far as the server.
    reader->stopCapture();
    // mkdtemp creates the directory with mode 0700, hence the chmod to 0755 below.
    char pattern[] = "/tmp/pelorix-open-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string path = dir + "/rtc_SSFD";
    start(path);
    // Connecting to a Unix socket needs write permission on its file. With that granted, a refusal
    // can come only from the server's own check of the user.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 10 when it cannot change user, 11 when it cannot
    // connect, 12 when it receives data or an error instead of a close. The group is changed
    // first, because after setuid the process may no longer do it.
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        for (size_t i = 0; i < path.size(); ++i) address.sun_path[i] = path[i];
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // The time-out keeps the child, and with it the waitpid below, from hanging if the server
        // never closes the connection.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 12);  // 0: the server closed us at once
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logs.contains("failure: refused a client of user 65534"));
    // A refused client must not take up the single client place, or the connection below would be
    // turned away as a second client.
    EXPECT_FALSE(server->hasClient());
    // Our own user is still served.
    const int client = connectRaw(path);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, frameMessage(32, 32, 0, {1, 1, 1})));
    EXPECT_EQ(sink.waitForFrames(1).size(), 1u);
    ::close(client);
    reader->stopCapture();
    std::filesystem::remove_all(dir);
}

TEST(BroadcastServerAddress, PathLimitIsCountedInBytes) {
    ScopedAppGroup group;
    LogCapture logs;
    auto delegate = std::make_shared<SocketConnectionFrameReader>();
    const std::string dir = group.runtime() + "/";
    // 103 bytes: accepted and bound.
    const std::string fits = dir + std::string(103 - dir.size(), 'p');
    ASSERT_EQ(fits.size(), 103u);
    auto server = BroadcastServerSocketConnection::create(fits, delegate);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->open());
    server->close();
    // 104 bytes, and 120 bytes in 60 two-byte characters: refused.
    const std::string tooLong = dir + std::string(104 - dir.size(), 'p');
    std::string wide = dir;
    // The path comes to 30 + 120 = 150 bytes but only 90 characters, so a limit counted in
    // characters would let it through.
    for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
    for (const auto& path : {tooLong, wide}) {
        logs.clear();
        auto refused = BroadcastServerSocketConnection::create(path, delegate);
        EXPECT_FALSE(refused->open());
        // The whole log is compared, which also shows that nothing further was logged after the
        // address failed.
        EXPECT_EQ(logs.messages(), (std::vector<std::string>{"open socket connection", "failure: fd path is too long",
                                                             "failed setting up address"}));
        refused->close();
    }
}

TEST(BroadcastServerAddress, AStaleSocketFileIsReplacedAndAMissingFolderFailsTheBind) {
    ScopedAppGroup group;
    LogCapture logs;
    auto delegate = std::make_shared<SocketConnectionFrameReader>();
    const std::string path = group.socketPath();
    auto first = BroadcastServerSocketConnection::create(path, delegate);
    ASSERT_TRUE(first->open());
    first->close();
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);  // the file stays after close
    // Binding to an existing file fails, so this open succeeds only if the stale file is removed
    // first.
    auto second = BroadcastServerSocketConnection::create(path, delegate);
    EXPECT_TRUE(second->open());
    const int client = connectRaw(path);
    EXPECT_GE(client, 0);
    ::close(client);
    second->close();
    second->close();  // twice: logs again, closes nothing twice

    logs.clear();
    // A bind creates the socket file but no directories, so the missing folder makes it fail.
    auto nowhere = BroadcastServerSocketConnection::create(group.runtime() + "/missing/rtc_SSFD", delegate);
    EXPECT_FALSE(nowhere->open());
    EXPECT_TRUE(logs.contains("failure: -1"));
    nowhere->close();
}

}  // namespace

namespace {

// The reader on a stream pair of its own, to watch how much each read asks for.
TEST(SocketConnectionFrameReaderReads, AskForTheMissingBodyBytesAtMost10240) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto reader = std::make_shared<SocketConnectionFrameReader>();
    FrameSink sink;
    reader->setDidCapture([&](const auto& buffer, auto rotation) { sink.add(buffer, rotation); });
    auto [input, output] = platform::foundation::Stream::createPairWithSocket(fds[0]);
    input->setDelegate(reader);
    // The stream takes charge of fds[0]; the test closes only fds[1].
    input->setShouldCloseNativeSocket(true);
    auto loop = std::make_shared<platform::foundation::RunLoop>();
    input->scheduleIn(loop);
    std::atomic<bool> running{true};
    std::thread thread([&] {
        // Each pass waits at most 0.05 seconds, so the thread notices a cleared `running` soon
        // even without a wake-up.
        while (running && loop->runOnce(0.05)) {
        }
    });
    input->open();

    auto big = BroadcastFrameStream::serializeMessage(320, 240, 0, jpegOf(*noiseBGRA(320, 240), 100));
    const std::string text(big.begin(), big.end());
    // The body starts after the blank line, four bytes past the start of its CR LF CR LF.
    const size_t headerLength = text.find("\r\n\r\n") + 4;
    const int64_t bodyLength = static_cast<int64_t>(big.size() - headerLength);
    ASSERT_GT(bodyLength, 3 * 10240);

    // Only the header is sent, so the whole body is missing. It is longer than 30720 bytes, so the
    // next read is capped at 10240.
    ASSERT_EQ(::send(fds[1], big.data(), headerLength, 0), static_cast<ssize_t>(headerLength));
    EXPECT_TRUE(waitUntil([&] { return reader->readLength() == 10240; }, 5));
    // Holding back 3000 bytes brings the missing part below the cap, and the reader must then ask
    // for exactly 3000.
    const size_t allButTail = big.size() - 3000;
    ASSERT_TRUE(sendAll(fds[1], std::vector<uint8_t>(big.begin() + static_cast<long>(headerLength),
                                                     big.begin() + static_cast<long>(allButTail))));
    EXPECT_TRUE(waitUntil([&] { return reader->readLength() == 3000; }, 5));
    EXPECT_EQ(sink.count(), 0u);
    ASSERT_TRUE(sendAll(fds[1], std::vector<uint8_t>(big.begin() + static_cast<long>(allButTail), big.end())));
    EXPECT_EQ(sink.waitForFrames(1).size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return reader->readLength() == 0; }, 5));  // set once the frame is handed on

    input->close();
    // The flag is cleared before the wake-up so that the loop ends at once, and the join comes
    // before the reader, sink and loop leave scope.
    running = false;
    loop->wakeUp();
    thread.join();
    ::close(fds[1]);
}

}  // namespace
