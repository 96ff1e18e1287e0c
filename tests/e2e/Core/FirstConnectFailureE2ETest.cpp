// A first connect whose socket fails asks the server's validate endpoint why. When the server finds
// nothing wrong with the token (it answers with a success status), the reason was the socket's own:
// the connect fails with that error, its cause included, never with the validate answer's
// "success". (A refusal of the token still gives the server's text: SignalClientE2ETest.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Types/Errors.h"
#include "devserver/DevServer.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"

namespace pelorix::sdk {
namespace {

// Every upgrade gets this decision.
struct UpgradeDecisions final : devserver::ServerHooks {
    devserver::UpgradeDecision decision;
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest&) override { return decision; }
};

struct SocketFailure {
    const char* name;
    devserver::UpgradeDecision decision;
    std::string cause;  // in the text of the socket's error
};

void PrintTo(const SocketFailure& failure, std::ostream* out) { *out << failure.name; }

class FirstConnectFailureE2ETest : public ::pelorix::testing::DevServerTest,
                                   public ::testing::WithParamInterface<SocketFailure> {
protected:
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    void TearDown() override {
        client->cleanUp();
        DevServerTest::TearDown();
    }

    std::shared_ptr<UpgradeDecisions> hooks = std::make_shared<UpgradeDecisions>();
    std::shared_ptr<SignalClient> client = SignalClient::make();
};

TEST_P(FirstConnectFailureE2ETest, AValidTokenLeavesTheSocketsOwnError) {
    hooks->decision = GetParam().decision;
    // The socket's open time-out, then the validate request.
    auto error = ::pelorix::testing::failureOf(client->connect(url(), token("alice")), WebSocket::openTimeout + 10.0);
    ASSERT_TRUE(error) << "the connect did not fail";
    const std::string text = errorDescription(error);
    EXPECT_EQ(text.find("success"), std::string::npos) << text;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), NetworkError::Kind::disconnected) << text;
        EXPECT_EQ(e.message(), "WebSocket disconnected") << text;
        ASSERT_TRUE(e.rawError()) << text;
        EXPECT_NE(errorDescription(e.rawError()).find(GetParam().cause), std::string::npos) << text;
    } catch (...) {
        ADD_FAILURE() << "not the socket's error: " << text;
    }
    EXPECT_TRUE(client->connectionState().isDisconnected());
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, FirstConnectFailureE2ETest,
    ::testing::Values(
        // A server (or a proxy before it) that turns the upgrade down for a while.
        SocketFailure{"UpgradeRefused", devserver::UpgradeDecision{0, 503, "down for maintenance"},
                      "upgrade refused with HTTP 503"},
        // A server stopped or starved past the client's open time-out, which answers the validate
        // request once it runs again.
        SocketFailure{"OpenTimedOut", devserver::UpgradeDecision{WebSocket::openTimeout + 20.0, std::nullopt, {}},
                      "opening timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::sdk
