#pragma once
// The fixture of the end-to-end tests: a development server started in this process on loopback
// for each test, its URL and tokens, and its stop after the test. A test fixture derives from it,
// chooses the settings (token secret, keep-alive, media, room defaults) by overriding
// `serverSettings()`, and hooks or faults by `serverHooks()`; a fixture whose tests start the server
// themselves, with settings of their own, passes `StartServer::inTest` and calls `startServer`.
// A derived TearDown releases its clients first and then calls DevServerTest::TearDown().

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devserver/DevServer.h"
#include "devserver/MediaSession.h"
#include "devserver/SignalSession.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::testing {

class DevServerTest : public ::testing::Test {
protected:
    enum class StartServer { inSetUp, inTest };
    explicit DevServerTest(StartServer start = StartServer::inSetUp) : start_(start) {}

    // The settings SetUp starts the server with; the secret alone unless a fixture says more.
    virtual devserver::DevServerSettings serverSettings() const {
        devserver::DevServerSettings settings;
        settings.tokenSecret = "e2e-test-secret";
        return settings;
    }
    // The hooks the server runs with (null: none).
    virtual std::shared_ptr<devserver::ServerHooks> serverHooks() const { return nullptr; }

    void SetUp() override {
        if (start_ == StartServer::inSetUp) startServer(serverSettings());
    }
    void TearDown() override {
        if (server) server->stop();
        // Work queued by the closed clients (late candidates, description work) runs out before
        // the next test, or the end of the process, which tears libwebrtc's SSL down.
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
    }

    // Starts a server with these settings (and `serverHooks()`), in place of any earlier one.
    void startServer(const devserver::DevServerSettings& settings) {
        if (server) server->stop();
        server = std::make_unique<devserver::DevServer>(settings);
        if (auto h = serverHooks()) server->setHooks(h);
        server->start();
    }

    std::string url() const { return server->url(); }
    // A token of the server's secret for `identity` (also its name) in `room`.
    std::string token(const std::string& identity, const std::string& room = "room1") const {
        return server->tokens().issue(identity, identity, room);
    }

    // What the server forwards now to the participant of `participantSid`, for a failure's message:
    // "<track sid>/<layer> <frames handed on> frames" per track ("off" while its settings switch it
    // off, "-" for a track sent as one stream).
    std::string forwardedTo(const std::string& participantSid) const {
        std::string text;
        for (const auto& session : server->sessions()) {
            if (session->hasEnded() || session->info().participantSid != participantSid || !session->media()) continue;
            for (const auto& f : session->media()->forwardedTracks()) {
                text += (text.empty() ? "" : "; ") + f.trackSid + "/" + (f.layer.empty() ? "-" : f.layer) +
                        (f.enabled ? "" : " off") + " " + std::to_string(f.frames) + " frames";
            }
        }
        return text.empty() ? "nothing" : text;
    }

    std::unique_ptr<devserver::DevServer> server;

private:
    const StartServer start_;
};

}  // namespace pelorix::testing
