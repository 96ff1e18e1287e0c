#pragma once
// Helpers for engine tests: a room stand-in (the engine's EngineRoomInterface), an EngineDelegate that
// records what it hears, and promise failures; bounded waits come from support/Wait.h.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/EngineRoomInterface.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protocols/EngineDelegate.h"
#include "platform/webrtc/RTCConfiguration.h"
#include "platform/dispatch/DispatchQueue.h"
#include "Pelorix/Types/Errors.h"
#include "support/EventLog.h"
#include "support/Wait.h"

namespace pelorix::testing {

template <class T>
std::exception_ptr failureOf(const sdk::Promise<T>& p, double seconds = 10.0) {
    try {
        p.wait(seconds);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline std::string errorText(const std::exception_ptr& e) { return e ? sdk::errorDescription(e) : "no error"; }

// Connect options for tests: no ICE servers (loopback host candidates only), never a public server.
inline sdk::ConnectOptions loopbackConnectOptions(bool autoSubscribe = true) {
    auto config = std::make_shared<platform::webrtc::RTCConfiguration>();
    config->sdpSemantics = platform::webrtc::RTCSdpSemantics::unifiedPlan;
    config->continualGatheringPolicy = platform::webrtc::RTCContinualGatheringPolicy::gatherContinually;
    return sdk::ConnectOptions(autoSubscribe, config);
}

// The room client's default configuration without its ICE servers: what a room uses, on loopback.
inline sdk::ConnectOptions defaultLoopbackConnectOptions() {
    auto configuration = sdk::copyConfiguration(*sdk::pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    return sdk::ConnectOptions(true, configuration);
}

// The room as far as the engine sees it. Its clean-up calls the engine's and records each call.
class FakeRoom final : public sdk::EngineRoomInterface {
public:
    struct CleanUpCall {
        std::optional<sdk::DisconnectReason> reason;
        bool isFullReconnect;
    };

    explicit FakeRoom(std::weak_ptr<sdk::Engine> engine) : engine_(std::move(engine)) {}

    sdk::RoomOptions roomOptions() const override {
        std::lock_guard lock(mutex_);
        return options;
    }
    std::optional<std::vector<pelorix::TrackPublishedResponse>> localPublishedTracksInfo() const override {
        std::lock_guard lock(mutex_);
        return publishedTracks;
    }
    std::vector<RemotePublicationInfo> remotePublications() const override {
        std::lock_guard lock(mutex_);
        return publications;
    }
    sdk::EngineCleanUp beginCleanUp(std::optional<sdk::DisconnectReason> reason, bool isFullReconnect) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(CleanUpCall{reason, isFullReconnect});
        }
        auto engine = engine_.lock();
        if (!engine) return {sdk::Promise<void>::rejected(sdk::EngineError::state("engine is gone")), 0};
        auto cleaned = engine->beginCleanUp(reason, isFullReconnect);
        std::function<void()> after;
        {
            std::lock_guard lock(mutex_);
            after = std::exchange(afterEngineCleanUp, nullptr);
        }
        if (after) after();
        return cleaned;
    }

    sdk::Promise<void> cleanUp(std::optional<sdk::DisconnectReason> reason, bool isFullReconnect) {
        return beginCleanUp(std::move(reason), isFullReconnect).finished;
    }

    // Run once, right after the next clean-up of the engine and before that clean-up returns.
    void runAfterNextCleanUp(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        afterEngineCleanUp = std::move(fn);
    }

    std::vector<CleanUpCall> cleanUpCalls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Settable by tests (before use, or under their own ordering).
    sdk::RoomOptions options;
    std::optional<std::vector<pelorix::TrackPublishedResponse>> publishedTracks;
    std::vector<RemotePublicationInfo> publications;

private:
    std::weak_ptr<sdk::Engine> engine_;
    mutable std::mutex mutex_;
    std::vector<CleanUpCall> calls_;
    std::function<void()> afterEngineCleanUp;
};

// Records every engine event as text ("state:<id>" on a change of connection-state case,
// "packet:<payload>", "speakers:<n>", "track:<id>") and the full state pairs.
class RecordingEngineDelegate final : public sdk::EngineDelegate {
public:
    void engineDidMutate(sdk::Engine&, const sdk::Engine::State& newState, const sdk::Engine::State& oldState) override {
        if (!(newState.connectionState == oldState.connectionState)) log_.record("state:" + newState.connectionState.id());
        states_.record(newState);  // after its event: whoever waited for the state finds the change
    }
    void engineDidUpdateSpeakers(sdk::Engine&, const std::vector<pelorix::SpeakerInfo>& speakers) override {
        log_.record("speakers:" + std::to_string(speakers.size()));
    }
    void engineDidAddTrack(sdk::Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                           const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>&) override {
        log_.record("track:" + (track ? track->trackId() : std::string("nil")));
    }
    void engineDidRemoveTrack(sdk::Engine&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>&) override {
        log_.record("removed");
    }
    void engineDidReceive(sdk::Engine&, const pelorix::UserPacket& packet) override {
        packets_.record(packet);  // before its event: whoever waited for the event finds the packet
        log_.record("packet:" + packet.payload());
    }
    void engineDidGenerateStats(sdk::Engine&, const std::vector<sdk::TrackStats>&, pelorix::SignalTarget) override {}

    ::testing::AssertionResult waitFor(const std::string& event, WaitLimit limit = kWaitLimit) {
        return log_.waitFor(event, limit);
    }
    std::vector<std::string> events() const { return log_.events(); }
    // The connection-state changes only, in order.
    std::vector<std::string> stateChanges() const {
        return log_.read([](const std::vector<std::string>& events) {
            std::vector<std::string> out;
            for (const auto& e : events)
                if (e.rfind("state:", 0) == 0) out.push_back(e.substr(6));
            return out;
        });
    }
    std::vector<sdk::Engine::State> states() const { return states_.events(); }
    std::vector<pelorix::UserPacket> packets() const { return packets_.events(); }
    void clear() {
        log_.clear();
        states_.clear();
        packets_.clear();
    }

private:
    EventLog<> log_;
    EventLog<sdk::Engine::State> states_;
    EventLog<pelorix::UserPacket> packets_;
};

// An engine with a room stand-in and a recording delegate, wired as the room wires itself.
struct EngineHarness {
    explicit EngineHarness(sdk::ConnectivityListener* listener = nullptr,
                           const sdk::ConnectOptions& options = loopbackConnectOptions())
        : engine(sdk::Engine::make(options, listener)),
          room(std::make_shared<FakeRoom>(engine)),
          delegate(std::make_shared<RecordingEngineDelegate>()) {
        engine->setRoom(room);
        engine->add(delegate);
    }
    ~EngineHarness() {
        if (engine) failureOf(engine->cleanUp(sdk::DisconnectReason::Kind::user, false));
    }
    sdk::ConnectionState connectionState() const { return engine->state().get(&sdk::Engine::State::connectionState); }

    std::shared_ptr<sdk::Engine> engine;
    std::shared_ptr<FakeRoom> room;
    std::shared_ptr<RecordingEngineDelegate> delegate;
};

}  // namespace pelorix::testing
