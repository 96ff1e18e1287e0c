/*
 * Exercises the signal client with no server behind it: which request kinds may be queued for a
 * quick reconnect, and how sends, a bad URL and a clean-up end while nothing is connected.
 * Failures are read by waiting on the returned promise, with a limit, and catching the typed error
 * it rethrows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Pelorix/Core/SignalClient.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

TEST(SignalRequest, OnlyStateLessRequestsMayWaitForAQuickReconnect) {
    struct Case {
        const char* name;
        // Calling a protobuf mutable accessor is enough to mark its field as present, so an empty
        // message already selects the request kind. The "none" row sets nothing and still expects
        // true.
        std::function<void(SignalRequest&)> set;
        bool canWait;
    };
    std::vector<Case> cases{
        {"none", [](SignalRequest&) {}, true},
        {"offer", [](SignalRequest& r) { r.mutable_offer(); }, false},
        {"answer", [](SignalRequest& r) { r.mutable_answer(); }, false},
        {"trickle", [](SignalRequest& r) { r.mutable_trickle(); }, false},
        {"add_track", [](SignalRequest& r) { r.mutable_add_track(); }, true},
        {"mute", [](SignalRequest& r) { r.mutable_mute(); }, true},
        {"subscription", [](SignalRequest& r) { r.mutable_subscription(); }, true},
        {"track_setting", [](SignalRequest& r) { r.mutable_track_setting(); }, true},
        {"leave", [](SignalRequest& r) { r.mutable_leave(); }, false},
        {"update_layers", [](SignalRequest& r) { r.mutable_update_layers(); }, true},
        {"subscription_permission", [](SignalRequest& r) { r.mutable_subscription_permission(); }, true},
        {"sync_state", [](SignalRequest& r) { r.mutable_sync_state(); }, false},
        {"simulate", [](SignalRequest& r) { r.mutable_simulate(); }, false},
        {"ping", [](SignalRequest& r) { r.set_ping(1); }, true},
    };
    for (const auto& c : cases) {
        SignalRequest request;
        c.set(request);
        EXPECT_EQ(canEnqueue(request), c.canWait) << c.name;
    }
}

TEST(SignalClientOffline, RequestsAreRefusedWhileDisconnectedAsAnErrorUnlessTheRoomIsLeavingOrReconnecting) {
    const struct {
        const char* name;
        std::optional<bool> leaving;       // none: no check set
        std::optional<bool> reconnecting;  // none: no check set
        platform::logging::Level level;
    } cases[] = {
        {"no check", std::nullopt, std::nullopt, platform::logging::Level::error},
        {"in a call", false, false, platform::logging::Level::error},
        {"leaving", true, std::nullopt, platform::logging::Level::debug},
        {"reconnecting", false, true, platform::logging::Level::debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row and before the client, so the count of one refusal below
        // covers this row alone.
        testing::LogCapture logs;
        auto client = SignalClient::make();
        // Tests whether the optional holds a value, not the value itself: "in a call" holds false,
        // so it installs a check that returns false, while "no check" installs none. Both rows
        // expect the error level.
        if (c.leaving) client->setLeavingCheck([leaving = *c.leaving] { return leaving; });
        if (c.reconnecting) client->setReconnectingCheck([reconnecting = *c.reconnecting] { return reconnecting; });
        try {
            client->sendMuteTrack("TR", true).wait(5);
            FAIL() << "expected a refusal";
        } catch (const SignalClientError& e) {
            EXPECT_EQ(e.kind(), SignalClientError::Kind::state);
            EXPECT_EQ(e.message(), "Not connected");
        }
        std::vector<testing::CapturedRecord> refusals;
        for (const auto& r : logs.records()) {
            // Matches on the message text, so other records logged during the row do not affect
            // the count.
            if (r.message.find("sendRequest(_:enqueueIfReconnecting:) not connected") != std::string::npos) refusals.push_back(r);
        }
        // Must be an ASSERT, because the next line reads element 0.
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].level, c.level) << refusals[0].message;
    }
}

TEST(SignalClientOffline, UnparsableUrlFailsWithoutASocket) {
    auto client = SignalClient::make();
    try {
        client->connect("not a url", "token").wait(5);
        FAIL() << "expected a failure";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.kind(), InternalError::Kind::parse);
        EXPECT_EQ(e.message(), "Failed to parse url");
    }
    EXPECT_TRUE(client->connectionState().isDisconnected());
}

TEST(SignalClientOffline, CleanUpResetsPendingAddTrackWaits) {
    auto client = SignalClient::make();
    // The wait has to be registered before cleanUp(), which rejects what is pending at that
    // moment.
    auto wait = client->prepareCompleter("cid");
    client->cleanUp();
    try {
        wait.wait(5);
        FAIL() << "expected a reset";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "resetting pending promise");
    }
    // Rejecting the promise is not enough; the entry for "cid" must be gone from the state too.
    EXPECT_TRUE(client->state().completersForAddTrack.empty());
}

}  // namespace
}  // namespace pelorix::sdk
