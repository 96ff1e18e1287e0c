/*
 * Checks how network path reports turn into two kinds of events: an update when connectivity is
 * gained or lost, and a switch when the connection has moved to another network. Paths come from a
 * scripted source, and a manual clock drives the time window in which a loss and return counts as
 * a switch. Each report() waits until the queues are idle, so a test can read the recorder right
 * after it. SetUp already delivers one path, so most tests first take() that update away.
 */
#include "Pelorix/Support/ConnectivityListener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "support/EventLog.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using pelorix::testing::LogCapture;
using platform::dispatch::DispatchQueue;
using platform::network::InterfaceType;
using platform::network::NWInterface;
using platform::network::NWPath;
using platform::network::NWPathMonitor;
using platform::network::ScriptedPathSource;

namespace {

struct Recorder : ConnectivityListenerDelegate {
    void connectivityListener(ConnectivityListener&, bool has) override { add(has ? "update:true" : "update:false"); }
    void connectivityListenerDidSwitch(ConnectivityListener&, const NWPath& path) override {
        // Names the first interface of the path, or "-" for a path with none, so that an empty
        // list is not indexed.
        add("switch:" + (path.availableInterfaces.empty() ? std::string("-") : path.availableInterfaces[0].name));
    }
    void add(std::string e) { log.record(std::move(e)); }
    std::vector<std::string> take() { return log.take(); }
    pelorix::testing::EventLog<> log;
};

// Two calls with the same arguments give equal paths, which the equal-path test relies on. The
// fixed index 3 shows up in the log as "wifi-3".
NWPath path(NWPath::Status status, std::string name = "wlan0", InterfaceType type = InterfaceType::wifi,
            std::vector<std::string> gateways = {"10.0.0.1"}) {
    NWPath p;
    p.status = status;
    p.availableInterfaces.push_back(NWInterface{std::move(name), type, 3});
    p.gateways = std::move(gateways);
    return p;
}

const auto satisfied = NWPath::Status::satisfied;
const auto unsatisfied = NWPath::Status::unsatisfied;

struct ConnectivityListenerTest : ::testing::Test {
    platform::dispatch::ScopedManualClock clock;
    LogCapture logs;
    std::shared_ptr<ScriptedPathSource> source = std::make_shared<ScriptedPathSource>(path(satisfied));
    std::shared_ptr<ConnectivityListener> listener;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    void SetUp() override {
        // The source has to be set before the listener is made, so that its monitor takes the
        // scripted path and not the machine's own.
        NWPathMonitor::setSource(source);
        listener = ConnectivityListener::make(recorder);
        settle();
    }
    // Takes the scripted source out again, as it is set for the whole process and would otherwise
    // reach later tests.
    void TearDown() override { NWPathMonitor::setSource(nullptr); }
    void settle() { DispatchQueue::waitUntilIdle(); }
    void report(NWPath p) {
        source->setPath(std::move(p));
        settle();
    }
};

}  // namespace

TEST_F(ConnectivityListenerTest, FirstPathGivesOneUpdateAndNeverASwitch) {
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"update:true"});
    EXPECT_TRUE(logs.contains("ConnectivityListener.init() initial path: satisfied"));
}

// The first loss opens the window and the return comes 1.0 + 1.5 = 2.5 seconds later, before the 3
// seconds that end it in the second half. The second loss differs only in its gateways and brings
// no further "update:false". The return is on another interface as well, yet gives a single
// switch.
TEST_F(ConnectivityListenerTest, QuickLossAndReturnIsOneSwitch) {
    recorder->take();
    report(path(unsatisfied));
    clock.advance(1.0);
    report(path(unsatisfied, "wlan0", InterfaceType::wifi, {}));  // a second loss does not restart the window
    clock.advance(1.5);
    report(path(satisfied, "eth0", InterfaceType::wiredEthernet));
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"update:false", "update:true", "switch:eth0"}));
    EXPECT_TRUE(logs.contains("starting satisfied monitor timer"));
    EXPECT_TRUE(logs.contains("didSwitch type: quick on & off"));

    // The window is closed again: the next return after a long loss is no switch.
    report(path(unsatisfied));
    // Lets the whole window pass, so the same loss and return now give only the two updates.
    clock.advance(3.0);
    EXPECT_TRUE(logs.contains("satisfied monitor timer invalidated"));
    report(path(satisfied));
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"update:false", "update:true"}));
}

TEST_F(ConnectivityListenerTest, InterfaceOrAddressChangeWhileSatisfiedIsASwitchButGatewaysAloneAreNot) {
    recorder->take();
    report(path(satisfied, "wlan0", InterfaceType::wifi, {"10.0.0.254"}));
    EXPECT_TRUE(recorder->take().empty());
    report(path(satisfied, "rmnet0", InterfaceType::cellular));
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"switch:rmnet0"});
    EXPECT_TRUE(logs.contains("didSwitch type: network or ip change"));
    // Same interface description, but now it has an IPv4 address ("lo" always does).
    report(path(satisfied, "rmnet0", InterfaceType::cellular, {"10.0.0.2"}));
    // Drops whatever the gateway change gave; it only prepares the path that the next report is
    // compared with.
    recorder->take();
    report(path(satisfied, "lo", InterfaceType::cellular, {"10.0.0.2"}));
    // Type, index and gateways are the same in both reports; the name, and with it the address, is
    // what changed.
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"switch:lo"});
    EXPECT_EQ(listener->ipv4(), "127.0.0.1");
}

TEST_F(ConnectivityListenerTest, AnEqualPathOnlyLogs) {
    recorder->take();
    // Removes the lines of the start, so the status line found below must come from this set().
    logs.clear();
    // Calls set() directly, past the scripted source, and on the listener's own queue, where its
    // state is handled.
    listener->queue()->sync([&] { listener->set(path(satisfied)); });
    settle();
    EXPECT_TRUE(recorder->take().empty());
    // The expected text stops before the address, which depends on the machine that runs the test.
    EXPECT_TRUE(logs.contains("status: satisfied, interfaces: [wifi-3], gateways: [10.0.0.1], activeIp: "));
}

// The header, the row with a non-zero destination and the malformed line must all be passed over,
// which leaves one route.
TEST(NWPathMonitor, DefaultRoutesAreReadFromTheKernelTable) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "garbage line\n";
    auto routes = platform::network::SystemPathSource::defaultRoutes(table);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].first, "eth0");
    // The table holds addresses as hex with the lowest byte first: 0100000A is read from the end
    // as 0A, 00, 00, 01, so 10.0.0.1.
    EXPECT_EQ(routes[0].second, "10.0.0.1");
}
