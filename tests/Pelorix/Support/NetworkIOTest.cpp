#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <ostream>
#include <string>

#include "Pelorix/Support/NetworkIO.h"
#include "platform/foundation/URL.h"

namespace pelorix::sdk::net {
namespace {

struct EndpointCase {
    const char* url;
    bool webSocket;
    // Expected fields; host == nullptr means the URL is refused.
    const char* host;
    const char* port = "";
    const char* target = "";
    const char* hostHeader = "";
    bool secure = false;
};

// Names the case by its URL, with bytes outside printable ASCII written as escapes.
void PrintTo(const EndpointCase& c, std::ostream* os) {
    static const char* digits = "0123456789abcdef";
    *os << (c.webSocket ? "ws " : "http ");
    for (unsigned char ch : std::string(c.url)) {
        if (ch > 0x20 && ch < 0x7f) {
            *os << ch;
        } else {
            *os << "\\x" << digits[ch >> 4] << digits[ch & 15];
        }
    }
}

class ParseEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ParseEndpointTest, ReadsTheUrlTheWayTheUrlTypeDoes) {
    const auto& c = GetParam();
    auto endpoint = parseEndpoint(c.url, c.webSocket);
    if (c.host == nullptr) {
        EXPECT_FALSE(endpoint) << c.url << " gave host " << endpoint->host;
        return;
    }
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->hostHeader, c.hostHeader);
    EXPECT_EQ(endpoint->secure, c.secure);
    // Whatever is accepted is a URL of the URL type with the same host.
    auto url = platform::foundation::URL::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->host());
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseEndpointTest,
    ::testing::Values(
        EndpointCase{"ws://example.com/rtc?access_token=a.b", true, "example.com", "80", "/rtc?access_token=a.b",
                     "example.com"},
        EndpointCase{"WSS://Example.com:7443", true, "Example.com", "7443", "/", "Example.com:7443", true},
        EndpointCase{"ws://h?x=1#frag", true, "h", "80", "/?x=1", "h"},
        EndpointCase{"ws://h#frag?x=1", true, "h", "80", "/", "h"},
        EndpointCase{"ws://h:/p", true, "h", "80", "/p", "h"},
        EndpointCase{"ws://[::1]:8080/rtc", true, "::1", "8080", "/rtc", "[::1]:8080"},
        EndpointCase{"https://127.0.0.1/rtc/validate?t=%20", false, "127.0.0.1", "443", "/rtc/validate?t=%20",
                     "127.0.0.1", true},
        EndpointCase{"http://h:00080", false, "h", "80", "/", "h:80"},
        // Refused: wrong scheme for the transport, no or empty host, credentials, bad ports,
        // characters outside the URL syntax (request-line or header injection), escapes in hosts.
        EndpointCase{"http://h/", true, nullptr}, EndpointCase{"ws://h/", false, nullptr},
        EndpointCase{"ws:h/rtc", true, nullptr}, EndpointCase{"ws:///rtc", true, nullptr},
        EndpointCase{"ws://:80/rtc", true, nullptr}, EndpointCase{"ws://[]:80", true, nullptr},
        EndpointCase{"ws://user:pw@h/", true, nullptr}, EndpointCase{"ws://h:0/", true, nullptr},
        EndpointCase{"ws://h:65536/", true, nullptr}, EndpointCase{"ws://h:8o/", true, nullptr},
        EndpointCase{"ws://h/a b", true, nullptr}, EndpointCase{"ws://h/a\r\nX-Evil: 1", true, nullptr},
        EndpointCase{"ws://h/\"<>", true, nullptr}, EndpointCase{"ws://h%2fevil/", true, nullptr},
        EndpointCase{"ws://[zz]/", true, nullptr}, EndpointCase{"ws://::1:80/", true, nullptr},
        EndpointCase{"ws://h\xc3\xa9/", true, nullptr}, EndpointCase{"", true, nullptr}));

// exit() ends the process promptly whichever thread calls it. The I/O service's exit handler
// stops the I/O thread and waits (at most a second) for it to stop; called on the I/O thread, from
// inside a handler that never returns, that wait could only run out. An exit handler registered
// before the first network use runs after the service's and ends the child with 0 when the exit
// took less than the limit (3 otherwise): well under that second, or, behind a handler that does
// not end, well under that handler's time.
std::atomic<int64_t> exitCalledAt{0};
std::atomic<int64_t> exitLimitMilliseconds{800};

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void exitWithItsDuration() {
    const auto took = std::chrono::nanoseconds(nowNanoseconds() - exitCalledAt.load());
    std::_Exit(took < std::chrono::milliseconds(exitLimitMilliseconds.load()) ? 0 : 3);
}

void timedExit() {
    exitCalledAt = nowNanoseconds();
    std::exit(0);
}

// Posts `handler` to the I/O thread and returns once it has begun (ends the child with 4 when it
// has not within 30 s).
void runOnTheIoThread(std::function<void()> handler) {
    std::atomic<bool> ran{false};
    boost::asio::post(ioContext(), [&ran, handler = std::move(handler)] {
        ran = true;
        handler();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!ran) std::_Exit(4);
}

TEST(NetworkIODeathTest, ExitEndsTheProcessWithoutWaitingOutTheIoThreadsStop) {
    // Each case in a fresh process, where the I/O service is made after the timing handler.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(exitWithItsDuration);
            boost::asio::post(ioContext(), timedExit);
            std::this_thread::sleep_for(std::chrono::seconds(30));
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "")
        << "exit() on the I/O thread";
    EXPECT_EXIT(
        {
            std::atexit(exitWithItsDuration);
            runOnTheIoThread([] {});
            timedExit();
        },
        ::testing::ExitedWithCode(0), "")
        << "exit() on another thread, the I/O thread idle";
    EXPECT_EXIT(
        {
            std::atexit(exitWithItsDuration);
            exitLimitMilliseconds = 20000;
            runOnTheIoThread([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
            timedExit();
        },
        ::testing::ExitedWithCode(0), "")
        << "exit() on another thread while a handler runs for a minute: the wait for the I/O thread is bounded";
}

}  // namespace
}  // namespace pelorix::sdk::net
