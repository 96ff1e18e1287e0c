/*
 * Checks how a connection URL is assembled from an address, a token, options and facts about the
 * device and network, and how a debounced function collapses bursts of calls. Device and network
 * are process-wide sources, so scoped objects swap in scripted ones and put the earlier ones back;
 * a test may nest its own inside the fixture's. The debounce tests drive a manual clock instead,
 * so time moves only when they advance it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "Pelorix/Support/Utils.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/URLComponents.h"
#include "platform/network/NWPathMonitor.h"

namespace pelorix::sdk {
namespace {

using platform::foundation::DeviceInfoProvider;
using platform::foundation::OperatingSystemVersion;
using platform::foundation::URLComponents;
using platform::foundation::URLQueryItem;
using platform::network::InterfaceType;

// Reports the fixed version and machine name it was given, so expected query values do not depend
// on the host. An empty machine name stands for a device whose model is unknown.
class FakeDevice : public DeviceInfoProvider {
public:
    FakeDevice(OperatingSystemVersion version, std::string machine) : version_(version), machine_(std::move(machine)) {}
    OperatingSystemVersion operatingSystemVersion() const override { return version_; }
    std::string machineName() const override { return machine_; }

private:
    OperatingSystemVersion version_;
    std::string machine_;
};

// Installs a scripted network path (one interface of the given type, or none) for the test's life.
class ScopedNetworkPath {
public:
    // The current source is saved in the initializer list, before the body replaces it; this is
    // what lets instances nest. An empty type leaves the path with its default status and no
    // interfaces.
    explicit ScopedNetworkPath(std::optional<InterfaceType> type)
        : previous_(platform::network::NWPathMonitor::source()) {
        platform::network::NWPath path;
        if (type) {
            path.status = platform::network::NWPath::Status::satisfied;
            path.availableInterfaces.push_back({"if0", *type, 1});
        }
        platform::network::NWPathMonitor::setSource(std::make_shared<platform::network::ScriptedPathSource>(path));
        // A new source makes running monitors report on their queues: let that finish here, so no
        // report is still running when the test (or the process) ends.
        platform::dispatch::DispatchQueue::waitUntilIdle();
    }
    // Nested instances must end in reverse order of creation, as scopes ensure, or an older source
    // would be put back too early. The wait is needed here as well, because restoring is also a
    // change of source.
    ~ScopedNetworkPath() {
        platform::network::NWPathMonitor::setSource(previous_);
        platform::dispatch::DispatchQueue::waitUntilIdle();
    }

private:
    std::shared_ptr<platform::network::PathSource> previous_;
};

// Every test runs with a known device and network.
struct UtilsTest : ::testing::Test {
    platform::foundation::ScopedDeviceInfoProvider device{
        std::make_shared<FakeDevice>(OperatingSystemVersion{17, 0, 1}, "iPhone14,2")};
    ScopedNetworkPath network{InterfaceType::wifi};

    static std::vector<URLQueryItem> queryOf(const platform::foundation::URL& url) {
        // A URL without a query gives an empty list, but the URL itself must be one that parses,
        // since the result of fromURL() is dereferenced unchecked.
        return URLComponents::fromURL(url)->queryItems().value_or(std::vector<URLQueryItem>{});
    }
};

TEST_F(UtilsTest, BuildUrlSchemesAndPaths) {
    struct Case {
        const char* input;
        bool validate;
        bool forceSecure;
        const char* scheme;
        const char* path;
    };
    // A last segment "rtc" or "validate" is replaced by the wanted endpoint, and any other path is
    // extended: "/base/validate" becomes "/base/rtc". A trailing slash stops the replacement, so
    // "/rtc/" becomes "/rtc/rtc", while empty segments vanish, as in "/a//b". Validation switches
    // to the http family; otherwise the result is in the ws family, and security carries over from
    // the input unless it is forced on.
    for (const Case& c : {
             Case{"ws://host", false, false, "ws", "/rtc"},
             Case{"ws://host/", false, false, "ws", "/rtc"},
             Case{"ws://host/rtc", false, false, "ws", "/rtc"},
             Case{"ws://host", true, false, "http", "/validate"},
             Case{"ws://host/", true, false, "http", "/validate"},
             Case{"ws://host/rtc", true, false, "http", "/validate"},
             Case{"ws://host/rtc/", false, false, "ws", "/rtc/rtc"},
             Case{"ws://host/base/validate", false, false, "ws", "/base/rtc"},
             Case{"ws://host/base/rtc", true, false, "http", "/base/validate"},
             Case{"ws://host/a//b", false, false, "ws", "/a/b/rtc"},
             Case{"https://host", false, false, "wss", "/rtc"},
             Case{"ws://host", false, true, "wss", "/rtc"},
             Case{"wss://host", true, false, "https", "/validate"},
             Case{"http://host", false, false, "ws", "/rtc"},
             // Schemes are case-insensitive: capitals never downgrade to a plain connection.
             Case{"WSS://host", false, false, "wss", "/rtc"},
             Case{"HTTPS://host", true, false, "https", "/validate"},
             Case{"Ws://host", false, false, "ws", "/rtc"},
         }) {
        auto url = Utils::buildUrl(c.input, "token", std::nullopt, std::nullopt, false, c.validate, c.forceSecure);
        // Must be an assertion that ends the test, because the checks below dereference the
        // result.
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->scheme(), c.scheme) << c.input;
        EXPECT_EQ(url->path(), c.path) << c.input;
        EXPECT_EQ(url->host(), "host") << c.input;
    }
}

TEST_F(UtilsTest, BuildUrlRejectsTextThatIsNoUrl) {
    // Among these are a space in the host, a port that is not a number and a percent sign without
    // two hex digits; each must give an empty result rather than a repaired URL.
    for (const char* input : {"", "ws://ho st", "ws://host:port/", "::", "ws://host/%%"}) {
        EXPECT_FALSE(Utils::buildUrl(input, "t", std::nullopt, std::nullopt, false, false, false)) << input;
    }
}

TEST_F(UtilsTest, BuildUrlReplacesTheQueryAndKeepsTheRest) {
    auto url = Utils::buildUrl("wss://user@host:7880/p?access_token=old&x=1#frag", "tok", std::nullopt, std::nullopt,
                               true, false, false);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->port(), 7880);
    EXPECT_EQ(url->fragment(), "frag");
    auto items = queryOf(*url);
    // Vector equality checks order as well as content, and shows that the old access_token and x
    // are gone. Without options or a reconnect mode, auto_subscribe is 1 and reconnect is 0;
    // adaptive_stream follows the boolean after the mode.
    std::vector<URLQueryItem> expected{
        {"access_token", "tok"},        {"protocol", "8"},       {"sdk", "cpp"},
        {"version", "1.0.9"},           {"os", "iOS"},           {"os_version", "17.0.1"},
        {"device_model", "iPhone14,2"}, {"network", "wifi"},     {"reconnect", "0"},
        {"auto_subscribe", "1"},        {"adaptive_stream", "1"}};
    EXPECT_EQ(items, expected);
}

TEST_F(UtilsTest, BuildUrlOptionalItemsAndFlags) {
    // Overrides the fixture's device until the test ends. With no machine name and no network,
    // device_model and network must be left out entirely, not sent empty.
    platform::foundation::ScopedDeviceInfoProvider noMachine(
        std::make_shared<FakeDevice>(OperatingSystemVersion{16, 2, 0}, ""));
    ScopedNetworkPath noNetwork(std::nullopt);
    ConnectOptions options(false, nullptr, "pub&x=1", ProtocolVersion::v7);

    auto items = queryOf(*Utils::buildUrl("ws://h", "t", options, ReconnectMode::quick, false, false, false));
    std::vector<URLQueryItem> expected{{"access_token", "t"}, {"protocol", "7"},       {"sdk", "cpp"},
                                       {"version", "1.0.9"},  {"os", "iOS"},           {"os_version", "16.2"},
                                       {"reconnect", "1"},    {"auto_subscribe", "0"}, {"adaptive_stream", "0"},
                                       {"publish", "pub&x=1"}};
    EXPECT_EQ(items, expected);

    // An absent mode and a full reconnect look the same to the server: only quick gives 1. Nine
    // items are the usual eleven without device_model and network, which puts reconnect at index
    // 6.
    for (auto mode : {std::optional<ReconnectMode>{}, std::optional<ReconnectMode>{ReconnectMode::full}}) {
        auto url = Utils::buildUrl("ws://h", "t", std::nullopt, mode, false, false, false);
        auto query = queryOf(*url);
        EXPECT_EQ(query.size(), 9u);
        EXPECT_EQ(query[6], (URLQueryItem{"reconnect", "0"}));
    }
}

TEST_F(UtilsTest, BuildUrlEncodesSoNoTokenCanInjectAKey) {
    ConnectOptions options(true, nullptr, "x&access_token=evil");
    auto url =
        Utils::buildUrl("ws://h/rtc", "a&auto_subscribe=0#frag=1+2 %", options, std::nullopt, false, false, false);
    ASSERT_TRUE(url);
    // The '#' inside the token must be encoded, or it would end the query and start a fragment.
    EXPECT_FALSE(url->fragment());
    auto items = queryOf(*url);
    ASSERT_EQ(items.size(), 12u);
    EXPECT_EQ(items[0], (URLQueryItem{"access_token", "a&auto_subscribe=0#frag=1+2 %"}));
    EXPECT_EQ(items[9], (URLQueryItem{"auto_subscribe", "1"}));
    EXPECT_EQ(items[11], (URLQueryItem{"publish", "x&access_token=evil"}));
    const std::string& query = *url->query();
    // Twelve items need exactly 11 separators and 12 equals signs, so any more would mean that one
    // from a value was left raw. The decoded items alone would not show how the text was escaped.
    EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 11);
    EXPECT_EQ(std::count(query.begin(), query.end(), '='), 12);
    // A raw '+' is read as a space by form-style decoders, so both characters must be
    // percent-encoded for the token to arrive unchanged.
    EXPECT_EQ(query.find('+'), std::string::npos);
    EXPECT_EQ(query.find(' '), std::string::npos);
}

TEST_F(UtilsTest, OsVersionText) {
    struct Case {
        OperatingSystemVersion version;
        const char* text;
    };
    // A zero patch is dropped, and a zero minor only if the patch is zero too: 16.0.3 keeps its
    // middle zero, since "16.3" would be another version.
    for (const Case& c : {Case{{17, 0, 0}, "17"}, Case{{17, 0, 1}, "17.0.1"}, Case{{16, 2, 0}, "16.2"},
                          Case{{16, 0, 3}, "16.0.3"}, Case{{16, 2, 1}, "16.2.1"}}) {
        platform::foundation::ScopedDeviceInfoProvider scoped(std::make_shared<FakeDevice>(c.version, "x"));
        EXPECT_EQ(Utils::osVersionString(), c.text);
    }
}

TEST_F(UtilsTest, ModelIdentifier) {
    struct Case {
        std::string machine;
        std::optional<std::string> model;
    };
    // Bare processor names get the simulator prefix, but only the three listed here: aarch64
    // passes through. The last case needs the explicit length 10 (5 + NUL + 4), as a plain literal
    // would stop at the NUL; the model must end there and still match arm64.
    for (const Case& c :
         {Case{"iPhone14,2", "iPhone14,2"}, Case{"x86_64", "iOSSimulator,x86_64"}, Case{"arm64", "iOSSimulator,arm64"},
          Case{"i386", "iOSSimulator,i386"}, Case{"aarch64", "aarch64"}, Case{"", std::nullopt},
          Case{std::string("arm64\0junk", 10), "iOSSimulator,arm64"}}) {
        platform::foundation::ScopedDeviceInfoProvider scoped(
            std::make_shared<FakeDevice>(OperatingSystemVersion{1, 0, 0}, c.machine));
        EXPECT_EQ(Utils::modelIdentifier(), c.model) << c.machine;
    }
}

TEST_F(UtilsTest, NetworkTypeText) {
    struct Case {
        std::optional<InterfaceType> type;
        std::optional<std::string> text;
    };
    // Loopback, other and no interface at all give no text, which is what makes the URL leave out
    // its network item.
    for (const Case& c : {Case{InterfaceType::wifi, "wifi"}, Case{InterfaceType::cellular, "cellular"},
                          Case{InterfaceType::wiredEthernet, "wired"}, Case{InterfaceType::loopback, std::nullopt},
                          Case{InterfaceType::other, std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        // Rebuilt on each pass, so every case starts from the fixture's wifi path again.
        ScopedNetworkPath scoped(c.type);
        EXPECT_EQ(Utils::networkTypeString(), c.text);
    }
}

TEST(UtilsDebounce, BurstRunsOnceAfterTheLastCall) {
    platform::dispatch::ScopedManualClock clock;
    auto queue = platform::dispatch::DispatchQueue::serial("test.debounce");
    std::atomic<int> runs{0};
    std::atomic<double> ranAt{0};
    std::vector<std::shared_ptr<platform::dispatch::DispatchWorkItem>> items;
    // The third argument receives a new work item for each call, which lets the caller keep it;
    // the last argument is the work itself.
    auto debounced = Utils::createDebounceFunc(
        queue, 0.1, [&](const auto& item) { items.push_back(item); },
        [&] {
            runs++;
            ranAt = platform::dispatch::Clock::now();
        });

    double start = platform::dispatch::Clock::now();
    for (int i = 0; i < 5; ++i) {
        // Five calls have four gaps of 0.05, so the last comes at 0.2. Each gap is shorter than
        // the 0.1 wait, so every call cancels the item before it; without that, the first would
        // have run at 0.1.
        if (i > 0) clock.advance(0.05);
        debounced();
    }
    double lastCall = platform::dispatch::Clock::now();
    EXPECT_NEAR(lastCall - start, 0.2, 1e-9);
    EXPECT_EQ(runs, 0);
    clock.advance(0.1);
    // Checked straight after advancing, so this relies on due work having finished by the time
    // advance() returns.
    EXPECT_EQ(runs, 1);
    EXPECT_NEAR(ranAt - lastCall, 0.1, 1e-9);
    ASSERT_EQ(items.size(), 5u);
    for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_TRUE(items[i]->isCancelled());
    // Having run does not count as cancelled.
    EXPECT_FALSE(items.back()->isCancelled());

    // Calls spaced further apart than the wait run once each.
    debounced();
    clock.advance(0.2);
    debounced();
    clock.advance(0.2);
    EXPECT_EQ(runs, 3);
}

TEST(UtilsDebounce, OwnerCanCancelThePendingItem) {
    platform::dispatch::ScopedManualClock clock;
    auto queue = platform::dispatch::DispatchQueue::serial("test.debounce.cancel");
    std::atomic<int> runs{0};
    std::shared_ptr<platform::dispatch::DispatchWorkItem> pending;
    auto debounced = Utils::createDebounceFunc(
        queue, 0.1, [&](const auto& item) { pending = item; }, [&] { runs++; });
    debounced();
    // The item must have been handed over before debounced() returned, as it is used here at once.
    pending->cancel();
    // Five times the wait, so an item that was still live would have run.
    clock.advance(0.5);
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace pelorix::sdk
