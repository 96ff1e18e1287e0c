#pragma once
// The fixture of the end-to-end tests of two hosts in one call: "alice" and "bob", each a scripted
// host with its own call provider made through the registered name, on the fixture's development
// server with loopback connect options. After the test both hosts leave and every queue goes idle
// before the server stops.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/host/testing/ScriptedHost.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"

namespace pelorix::testing {

class TwoHostsTest : public DevServerTest {
protected:
    // The options every provider of the test is registered with: loopback connect options by default.
    virtual olvex::callmodule::SessionOptions sessionOptions() const {
        return olvex::callmodule::SessionOptions{loopbackConnectOptions(), std::nullopt};
    }

    void SetUp() override {
        DevServerTest::SetUp();
        olvex::callmodule::registerCallModule(sessionOptions());
        alice = std::make_unique<olvex::core::ScriptedHost>("alice", olvex::callmodule::kPelorixProviderRuntimeName);
        bob = std::make_unique<olvex::core::ScriptedHost>("bob", olvex::callmodule::kPelorixProviderRuntimeName);
        ASSERT_NE(alice->provider(), nullptr);
        ASSERT_NE(bob->provider(), nullptr);
    }
    void TearDown() override {
        if (alice) alice->disconnect();
        if (bob) bob->disconnect();
        alice.reset();
        bob.reset();
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
        DevServerTest::TearDown();
    }

    // Every callback the host has heard, one "name(args)" per line.
    static std::string callsText(const olvex::core::ScriptedHost& host) {
        std::string out;
        for (const auto& call : host.recorder()->calls()) out += "  " + call.text() + "\n";
        return out;
    }

    std::unique_ptr<olvex::core::ScriptedHost> alice;
    std::unique_ptr<olvex::core::ScriptedHost> bob;
};

}  // namespace pelorix::testing
