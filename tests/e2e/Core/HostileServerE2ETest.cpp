// The room client against servers that misbehave on purpose, through real loopback sockets: frames
// no well-behaved server writes, floods, offers too large to answer, leaves at awkward moments. The
// client must end what cannot go on with the server's own reason, in bounded time, threads and
// memory, and keep what can.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Protocols/SignalClientDelegate.h"
#include "Pelorix/Support/WebSocket.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/HostileSignalServer.h"
#include "support/LogCapture.h"
#include "support/RoomMember.h"
#include "support/Wait.h"

namespace pelorix::sdk {
namespace {

using testing::HostileSignalServer;
using testing::LogCapture;
using testing::waitUntil;
using Connection = HostileSignalServer::Connection;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class T>
std::string failureText(const Promise<T>& p, double seconds) {
    try {
        p.wait(seconds);
    } catch (...) {
        return errorDescription(std::current_exception());
    }
    return "(no failure)";
}

// What ends the connection before the join response, and what the connect's error must name.
struct EarlyEndCase {
    const char* name;
    std::function<void(Connection&)> end;
    const char* named;
};

class EarlyEndTest : public ::testing::TestWithParam<EarlyEndCase> {};

// The connect fails as soon as the socket has ended, with the socket's reason, long before the join
// response's own time limit (7 s) would have ended it.
TEST_P(EarlyEndTest, TheConnectFailsAtOnceWithTheSocketsReason) {
    const auto& c = GetParam();
    HostileSignalServer server([&](Connection& connection) { c.end(connection); });
    testing::RoomMember alice;
    const auto start = Clock::now();
    const std::string error = failureText(alice.room->connect(server.url(), "token"), 20);
    const double elapsed = secondsSince(start);
    EXPECT_LT(elapsed, 5.0) << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_EQ(error.find("resetting pending promise"), std::string::npos) << error;
    EXPECT_EQ(error.find("failed to receive join response"), std::string::npos) << error;
    EXPECT_TRUE(alice.room->connectionState().isDisconnected());
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheJoinResponse, EarlyEndTest,
    ::testing::Values(
        EarlyEndCase{"closeFrame", [](Connection& c) { c.sendClose(1000, "bye"); }, "reason: bye"},
        EarlyEndCase{"closeWithInvalidUtf8", [](Connection& c) { c.sendClose(1000, std::string("\xff\xfe", 2)); },
                     "receive"},
        EarlyEndCase{"maskedFrame",
                     [](Connection& c) { c.sendFrame(Connection::binary, "abc", true); }, "receive"},
        EarlyEndCase{"reservedOpcode", [](Connection& c) { c.sendFrame(3, "abc"); }, "receive"},
        EarlyEndCase{"oversizeFrame",
                     [](Connection& c) {
                         c.sendFrame(Connection::binary, std::string(WebSocket::maxMessageBytes + 1, '\x01'));
                     },
                     "larger than 8388608 bytes"},
        EarlyEndCase{"endOfFile", [](Connection& c) { c.hangUp(); }, "receive"}),
    [](const ::testing::TestParamInfo<EarlyEndCase>& info) { return std::string(info.param.name); });


// A server whose keep-alive is quick, so a late pong shows within seconds.
class FloodTest : public testing::DevServerTest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        settings.pingInterval = 2;
        settings.pingTimeout = 10;
        return settings;
    }
};

// A trickle of a host candidate on loopback, a new port each.
SignalResponse trickle(int i, pelorix::SignalTarget target) {
    SignalResponse response;
    const std::string line = "candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 127.0.0." +
                             std::to_string(2 + i % 200) + " " + std::to_string(10000 + i % 50000) + " typ host";
    response.mutable_trickle()->set_candidateinit(R"({"candidate":")" + line + R"(","sdpMLineIndex":0,"sdpMid":"0"})");
    response.mutable_trickle()->set_target(target);
    return response;
}

// Counts the candidates the signalling client hands to its observers.
struct TrickleCounter final : SignalClientDelegate {
    using SignalClientDelegate::signalClient;
    bool signalClient(SignalClient&, const platform::webrtc::RTCIceCandidate&, SignalTarget) override {
        ++candidates;
        return false;
    }
    std::atomic<int> candidates{0};
};

// 100,000 candidates within seconds: the pongs of the keep-alive still count as they arrive, the
// candidates beyond a sane number are dropped with one warning per transport, and the call stays.
TEST_F(FloodTest, AFloodOfCandidatesNeitherStallsTheKeepAliveNorEndsTheCall) {
    LogCapture logs(platform::logging::Level::debug);
    testing::RoomMember alice;
    alice.room->connect(url(), token("alice")).wait(20);
    auto session = server->waitForSession(0, 10);
    ASSERT_TRUE(session);
    auto counter = std::make_shared<TrickleCounter>();
    RoomInternals::signalClient(*alice.room).add(counter);

#if defined(__SANITIZE_ADDRESS__)
    // A sanitized build handles candidates at a fifth of the speed; 30,000 lost the call as well.
    constexpr int kCandidates = 30000;
#else
    constexpr int kCandidates = 100000;
#endif
    for (int i = 0; i < kCandidates; ++i) session->sendResponse(trickle(i, i % 2 ? pelorix::PUBLISHER : pelorix::SUBSCRIBER));
    // Every candidate is handled (the cost of those beyond the cap is their decoding alone), by the
    // same connection: a keep-alive that timed out would have ended it, and its candidates with it.
    EXPECT_TRUE(waitUntil([&] { return counter->candidates >= kCandidates; }, 60.0)) << counter->candidates;
    const size_t pongsAfterFlood = logs.count("ping/pong received pong from server");
    // Three keep-alive rounds after the flood, each answered within its time-out.
    EXPECT_TRUE(waitUntil([&] { return logs.count("ping/pong received pong from server") >= pongsAfterFlood + 3; },
                          20.0));
    EXPECT_FALSE(logs.contains("ping/pong timed out"));
    EXPECT_TRUE(alice.room->connectionState().isConnected()) << alice.room->connectionState().id();
    EXPECT_EQ(logs.count("Dropping remote ICE candidates beyond 100 for "), 2u);

    // The call goes on: the leave reaches the server and the room settles at once.
    const auto start = Clock::now();
    alice.room->disconnect().wait(20);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_TRUE(session->waitUntilEnded(10));
}

// The threads of this process now.
int threadCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// The names of this process's threads now, with how many have each ("name x count, ...").
std::string threadNames() {
    std::map<std::string, int> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            ++names[name];
        }
        ::closedir(dir);
    }
    std::string text;
    for (const auto& [name, count] : names) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    return text;
}

// Samples the process's threads until destroyed; keeps the highest count seen, and the names at it.
class ThreadPeak {
public:
    ThreadPeak() : peak_(threadCount()), thread_([this] {
        while (!stop_) {
            const int now = threadCount();
            if (now > peak_) {
                peak_ = now;
                std::lock_guard lock(mutex_);
                names_ = threadNames();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~ThreadPeak() {
        stop_ = true;
        thread_.join();
    }
    int peak() const { return peak_; }
    std::string namesAtPeak() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::string names_;
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_;
    std::thread thread_;
};

// The transport lines of a media section: its ICE credentials and DTLS fingerprint.
struct TransportLines {
    std::string iceUfrag = "hostile";
    std::string icePwd = "hostilehostilehostile01";
    std::string fingerprint =
        "sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:79:F2";
};

// `tracks` video m-lines with mids `prefix`0, `prefix`1, ..., each a track of its own (VP8, one SSRC),
// on the transport of `lines`.
std::string videoSections(int tracks, const std::string& prefix, const TransportLines& lines) {
    std::string media;
    for (int i = 0; i < tracks; ++i) {
        const std::string mid = prefix + std::to_string(i);
        media += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                 "c=IN IP4 0.0.0.0\r\n"
                 "a=rtcp:9 IN IP4 0.0.0.0\r\n"
                 "a=ice-ufrag:" + lines.iceUfrag + "\r\n"
                 "a=ice-pwd:" + lines.icePwd + "\r\n"
                 "a=ice-options:trickle\r\n"
                 "a=fingerprint:" + lines.fingerprint + "\r\n"
                 "a=setup:actpass\r\n"
                 "a=mid:" + mid + "\r\n"
                 "a=sendonly\r\n"
                 "a=msid:PA_many|TR_" + mid + " TR_" + mid + "\r\n"
                 "a=rtcp-mux\r\n"
                 "a=rtpmap:96 VP8/90000\r\n"
                 "a=rtcp-fb:96 nack\r\n"
                 "a=rtcp-fb:96 nack pli\r\n"
                 "a=ssrc:" + std::to_string(100000 + i) + " cname:many\r\n";
    }
    return media;
}

// A subscriber offer with `tracks` video m-lines, bundled on one transport with credentials no ICE
// agent answers.
std::string offerWithVideoTracks(int tracks) {
    std::string bundle = "a=group:BUNDLE";
    for (int i = 0; i < tracks; ++i) bundle += " " + std::to_string(i);
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + bundle +
           "\r\na=msid-semantic: WMS *\r\n" + videoSections(tracks, "", TransportLines{});
}

// The value of the first line of `sdp` that starts with `prefix`, or "".
std::string lineValue(const std::string& sdp, const std::string& prefix) {
    auto at = sdp.find("\n" + prefix);
    if (at == std::string::npos) return "";
    at += 1 + prefix.size();
    return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// The server's offer `base` again, with `tracks` video m-lines added on its transport and in its
// bundle: a renegotiation of a connection that is up.
std::string withVideoTracks(const std::string& base, int tracks) {
    TransportLines lines;
    lines.iceUfrag = lineValue(base, "a=ice-ufrag:");
    lines.icePwd = lineValue(base, "a=ice-pwd:");
    lines.fingerprint = lineValue(base, "a=fingerprint:");
    std::string out;
    std::istringstream in(base);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.rfind("o=", 0) == 0) {
            // o=<user> <session id> <version> ...: a new version of the session.
            std::istringstream o(line.substr(2));
            std::string user, id, rest;
            uint64_t version = 0;
            o >> user >> id >> version;
            std::getline(o, rest);
            line = "o=" + user + " " + id + " " + std::to_string(version + 1) + rest;
        } else if (line.rfind("a=group:BUNDLE", 0) == 0) {
            for (int i = 0; i < tracks; ++i) line += " v" + std::to_string(i);
        }
        out += line + "\r\n";
    }
    return out + videoSections(tracks, "v", lines);
}

// A first subscriber offer of `tracks` video m-lines, and what the failed connect's error names.
struct LargeOfferCase {
    const char* name;
    int tracks;
    const char* named;
};
void PrintTo(const LargeOfferCase& c, std::ostream* os) { *os << c.name; }

// A server that negotiates nothing itself: the test sends the subscriber offer.
class LargeOfferTest : public testing::DevServerTest, public ::testing::WithParamInterface<LargeOfferCase> {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        settings.media = false;
        return settings;
    }
};

// Hundreds or thousands of remote tracks in the first subscriber offer: the connect, whose primary
// transport cannot connect here, ends within its own limits (7 s for the join response, 10 s for the
// transport) whatever the offer's size, with the room disconnected, and the offer is handled without
// a thread per track. An offer the room can take is applied and the transport's limit ends the
// connect (whether the answer goes out before that depends on the machine's speed: the next test
// judges the answer, on a connection that is up); one of more media sections than a subscriber
// takes is refused at once, before libwebrtc spends minutes on it.
TEST_P(LargeOfferTest, AnOfferWithManyTracksEndsTheConnectWithinItsLimitsWithoutAThreadPerTrack) {
    const int tracks = GetParam().tracks;
    testing::RoomMember alice;
    const int before = threadCount();
    ThreadPeak threads;
    const auto start = Clock::now();
    auto connected = alice.room->connect(url(), token("alice"));
    auto session = server->waitForSession(0, 10);
    ASSERT_TRUE(session);
    SignalResponse offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_sdp(offerWithVideoTracks(tracks));
    session->sendResponse(offer);
    const std::string error = failureText(connected, 30);
    const double elapsed = secondsSince(start);
    EXPECT_NE(error.find(GetParam().named), std::string::npos) << error;
    EXPECT_LT(elapsed, 17.0 + 5.0);
    EXPECT_TRUE(waitUntil("the room disconnected", [&] { return alice.room->connectionState().isDisconnected(); }));
    EXPECT_LT(threads.peak() - before, 100) << "threads before: " << before << ", at most: " << threads.peak() << " (" << threads.namesAtPeak() << ")";
}

INSTANTIATE_TEST_SUITE_P(
    FirstOffer, LargeOfferTest,
    ::testing::Values(LargeOfferCase{"tracks300", 300, "primary transport didn't connect"},
                      LargeOfferCase{"tracks2000", 2000, "refused the server's offer of 2000 media sections"}),
    [](const ::testing::TestParamInfo<LargeOfferCase>& info) { return std::string(info.param.name); });

class LargeRenegotiationTest : public testing::DevServerTest {};

// Hundreds of remote tracks offered to a connected room (the server's offer again, with 300 video
// m-lines added on its transport): the room answers them all, without a thread per track. The
// connection is up, so no limit of the connect races the answer, however slowly the machine runs.
TEST_F(LargeRenegotiationTest, AnOfferWithManyTracksIsAnsweredWithoutAThreadPerTrack) {
    constexpr int kTracks = 300;
    testing::RoomMember alice;
    ASSERT_NO_THROW(alice.room->connect(url(), token("alice")).wait(20));
    auto session = server->waitForSession(0, 10);
    ASSERT_TRUE(session);
    auto subscriber = RoomInternals::engine(*alice.room)->subscriber();
    ASSERT_TRUE(subscriber);
    const auto base = subscriber->remoteDescription();
    ASSERT_TRUE(base);
    const int before = threadCount();
    ThreadPeak threads;
    SignalResponse offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_sdp(withVideoTracks(base->sdp, kTracks));
    session->sendResponse(offer);
    auto answer = session->waitForRequest(
        [](const SignalRequest& r) { return r.has_answer() && r.answer().sdp().find("a=mid:v0\r\n") != std::string::npos; },
        120);
    ASSERT_TRUE(answer) << "no answer to the offer of " << kTracks << " tracks";
    const auto& sdp = answer->answer().sdp();
    size_t sections = 0;
    for (auto at = sdp.find("m=video"); at != std::string::npos; at = sdp.find("m=video", at + 1)) ++sections;
    EXPECT_EQ(sections, size_t(kTracks));
    EXPECT_LT(threads.peak() - before, 100) << "threads before: " << before << ", at most: " << threads.peak() << " (" << threads.namesAtPeak() << ")";
}

// Every rejoin (each session after the first, up to `kicks` of them) is ended as it joins: a leave
// that allows a reconnect, then the socket's close.
struct RejoinKicker final : devserver::ServerHooks {
    explicit RejoinKicker(int kicks) : kicks(kicks) {}
    void onPhase(const std::shared_ptr<devserver::SignalSession>& session, devserver::SessionPhase phase) override {
        if (phase != devserver::SessionPhase::joined) return;
        if (joins++ == 0 || kicked >= kicks) return;
        ++kicked;
        if (beforeKick) beforeKick();
        session->sendLeave(true);
        session->close(1000, "leave");
    }
    const int kicks;
    std::function<void()> beforeKick;  // set before the first rejoin
    std::atomic<int> joins{0};
    std::atomic<int> kicked{0};
};

class RejoinKickTest : public testing::DevServerTest {
protected:
    RejoinKickTest() : DevServerTest(StartServer::inTest) {}
    virtual int kicks() const = 0;
    void SetUp() override {
        DevServerTest::SetUp();
        hooks = std::make_shared<RejoinKicker>(kicks());
        server = std::make_unique<devserver::DevServer>(serverSettings());
        server->setHooks(hooks);
        server->start();
    }
    std::shared_ptr<RejoinKicker> hooks;
};

class RejoinLeaveTest : public RejoinKickTest, public ::testing::WithParamInterface<int> {
protected:
    int kicks() const override { return GetParam(); }
};

class RejoinKickedOnceTest : public RejoinKickTest {
protected:
    int kicks() const override { return 1; }
};

// The server asks for a full rejoin and then ends the rejoin itself with another leave that allows
// a reconnect: the rejoin is tried again within the reconnect's attempts. Kicked once, the room is
// in the call again; kicked every time, it gives up with an error that names the server's leave.
TEST_P(RejoinLeaveTest, ALeaveDuringTheRejoinLeadsToAnotherRejoin) {
    const int kicks = GetParam();
    testing::RoomMember alice;
    alice.room->connect(url(), token("alice")).wait(20);
    auto first = server->waitForSession(0, 10);
    ASSERT_TRUE(first);
    first->sendLeave(true);
    ASSERT_TRUE(waitUntil([&] {
        return RoomInternals::engine(*alice.room)->state().get(&Engine::State::nextPreferredReconnectMode).has_value();
    }));
    const auto start = Clock::now();
    first->close(1000, "leave");
    ASSERT_TRUE(waitUntil([&] { return hooks->kicked >= 1; }));
    if (kicks == 1) {
        // Within one retry delay and one rejoin of the kick, far within the 10 s a rejoin may wait
        // for its transport.
        EXPECT_TRUE(waitUntil([&] { return hooks->joins >= 3 && alice.room->connectionState().isConnected(); }, 20.0))
            << alice.room->connectionState().id();
        EXPECT_LT(secondsSince(start), 9.0);
        return;
    }
    EXPECT_TRUE(waitUntil([&] { return alice.room->connectionState().isDisconnected(); }, 30.0));
    EXPECT_GE(hooks->kicked.load(), 2);
    const auto reason = alice.room->connectionState().reason();
    ASSERT_TRUE(reason && reason->error());
    const std::string error = errorDescription(reason->error());
    EXPECT_NE(error.find("the server's leave"), std::string::npos) << error;
    EXPECT_EQ(error.find("primary transport didn't connect"), std::string::npos) << error;
}

// The rejoin's leave reaches the room only after its close has failed the attempt (the signalling
// client's observers are held while both arrive): the reconnect still hears the leave before it
// decides, and rejoins again instead of giving up on a lost connection.
TEST_F(RejoinKickedOnceTest, ALeaveHeardAfterTheCloseFailedTheRejoinStillLeadsToAnotherRejoin) {
    LogCapture logs(LogLevel::debug);
    testing::RoomMember alice;
    alice.room->connect(url(), token("alice")).wait(20);
    auto observers = RoomInternals::engine(*alice.room)->signalClient()->multicastQueue();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    hooks->beforeKick = [observers, released] {
        observers->async([released] { released.wait_for(std::chrono::seconds(30)); });
    };
    auto first = server->waitForSession(0, 10);
    ASSERT_TRUE(first);
    first->sendLeave(true);
    ASSERT_TRUE(waitUntil([&] {
        return RoomInternals::engine(*alice.room)->state().get(&Engine::State::nextPreferredReconnectMode).has_value();
    }));
    first->close(1000, "leave");
    const bool failedFirst = waitUntil([&] { return logs.contains("[reconnect] attempt failed"); }, 20.0);
    release->set_value();
    ASSERT_TRUE(failedFirst);
    EXPECT_TRUE(waitUntil([&] { return hooks->joins >= 3 && alice.room->connectionState().isConnected(); }, 20.0))
        << alice.room->connectionState().id();
}

INSTANTIATE_TEST_SUITE_P(Kicks, RejoinLeaveTest, ::testing::Values(1, 100),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("once") : std::string("everyTime");
                         });

}  // namespace
}  // namespace pelorix::sdk
