#pragma once
// The fixture of the end-to-end tests of two hosts in one call: "alice" and "bob", each a scripted
// host with its own call provider made through the registered name, on the fixture's development
// server with loopback connect options. After the test both hosts leave and every queue goes idle
// before the server stops.
//
// LightTwoHostsTest: the same with one camera layer, so that the media stays light on a loaded
// machine, on a server that forgets a participant whose socket ends without a leave only after ten
// minutes (a session that is not left properly stays in the room for the whole test); the
// application is made active again after each test.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h"
#include "Pelorix/Types/Options/RoomOptions.h"
#include "Pelorix/Types/Options/VideoPublishOptions.h"
#include "platform/dispatch/DispatchQueue.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/SignalSession.h"
#include "platform/host/testing/ScriptedHost.h"
#include "platform/replaykit/RPScreenRecorder.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/Wait.h"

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
        // The in-app screen recording is the process's one: a share that ends with the call stops it
        // on the recorder's own thread. One still running after that is stopped here, so that the
        // next test can share and no capture thread runs on as the process exits.
        auto& recorder = platform::replaykit::RPScreenRecorder::shared();
        if (!waitUntil([&] { return !recorder.isRecording(); }, 5.0)) {
            std::cout << "[teardown] the screen recording outlived the call; stopping it\n";
            recorder.stopCapture();
            waitUntil([&] { return !recorder.isRecording(); }, 5.0);
        }
        DevServerTest::TearDown();
    }

    // Every callback the host has heard, one "name(args)" per line.
    static std::string callsText(const olvex::core::ScriptedHost& host) {
        std::string out;
        for (const auto& call : host.recorder()->calls()) out += "  " + call.text() + "\n";
        return out;
    }

    // The last availability `host` was told of `identity` ("true" or "false"), "" when none.
    static std::string lastAvailability(const olvex::core::ScriptedHost& host, const std::string& identity) {
        const auto reports = host.recorder()->matching("didParticipantAvailable", {identity});
        return reports.empty() ? "" : reports.back().args[1];
    }

    // Microphone and camera on, and both reported published.
    static void publishBoth(olvex::core::ScriptedHost& host) {
        constexpr double wait = 20.0;
        const size_t audio = host.recorder()->matching("didPublisherAudioAvailable", {host.name()}).size();
        const size_t video = host.recorder()->matching("didPublisherVideoAvailable", {host.name()}).size();
        host.publishAudio(true);
        host.publishVideo(true);
        ASSERT_TRUE(host.recorder()->waitFor("didPublisherAudioAvailable", {host.name()}, wait, audio + 1))
            << callsText(host);
        ASSERT_TRUE(host.recorder()->waitFor("didPublisherVideoAvailable", {host.name()}, wait, video + 1))
            << callsText(host);
    }

    // A token of `host` (identity and name its own) for the room `roomName`.
    std::string tokenOf(const olvex::core::ScriptedHost& host) const {
        return server->tokens().issue(host.name(), host.name(), roomName);
    }

    // A new session of `host` on the fixture's server with a LOW camera, connected to `roomName`.
    void join(olvex::core::ScriptedHost& host) {
        constexpr double wait = 30.0;
        const size_t connected = host.recorder()->matching("didSessionConnected").size();
        ASSERT_TRUE(host.initSession(server->url()));
        host.initPublisher("LOW");
        ASSERT_TRUE(host.connect(tokenOf(host)));
        ASSERT_TRUE(host.recorder()->waitFor("didSessionConnected", {}, wait, connected + 1)) << callsText(host);
    }

    // Whether the server lists a participant `identity` in `roomName`.
    bool serverLists(const std::string& identity) const {
        for (const auto& info : server->rooms().participants(roomName)) {
            if (info.identity() == identity) return true;
        }
        return false;
    }

    // The server's open session of `identity`, or null.
    std::shared_ptr<devserver::SignalSession> openSessionOf(const std::string& identity) const {
        for (const auto& session : server->sessions()) {
            if (session->info().identity == identity && !session->hasEnded()) return session;
        }
        return nullptr;
    }

    // The server ends `host`'s session with a leave that allows a reconnect, and refuses every
    // resume from then on: the host's room rejoins as a new participant of the same identity.
    void forceFullReconnect(const olvex::core::ScriptedHost& host) {
        server->refuseUpgrades([](const devserver::UpgradeRequest& request) {
            for (const auto& [key, value] : request.query) {
                if (key == "reconnect" && value == "1") return true;
            }
            return false;
        });
        auto session = openSessionOf(host.name());
        ASSERT_NE(session, nullptr) << host.name() << " has no open session";
        session->sendLeave(true);
        session->close();
    }

    // The room that tokenOf(), join() and serverLists() are of.
    std::string roomName = "call";
    std::unique_ptr<olvex::core::ScriptedHost> alice;
    std::unique_ptr<olvex::core::ScriptedHost> bob;
};

class LightTwoHostsTest : public TwoHostsTest {
protected:
    devserver::DevServerSettings serverSettings() const override {
        auto settings = TwoHostsTest::serverSettings();
        settings.departureTimeout = 600;
        return settings;
    }
    olvex::callmodule::SessionOptions sessionOptions() const override {
        sdk::VideoPublishOptions video(std::nullopt, std::nullopt, std::nullopt, false);
        sdk::RoomOptions room(sdk::CameraCaptureOptions(), sdk::ScreenShareCaptureOptions(), sdk::AudioCaptureOptions(),
                              video);
        return olvex::callmodule::SessionOptions{loopbackConnectOptions(), room};
    }
    void TearDown() override {
        olvex::core::ScriptedHost::becomeActive();
        TwoHostsTest::TearDown();
    }
};

}  // namespace pelorix::testing
