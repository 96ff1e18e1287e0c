#pragma once
// Two transports wired to each other in one process over loopback: `client` plays the room
// client's publisher (its offers go out through onOffer), `server` plays the media server's side
// and answers. Candidates trickle both ways through the recording delegates unless a test holds
// them back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Pelorix/Core/DataChannelPair.h"
#include "Pelorix/Core/Transport.h"
#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Types/Errors.h"
#include "platform/webrtc/LoopbackHelpers.h"
#include "support/Wait.h"

namespace pelorix::sdk::testing {

using namespace std::chrono_literals;
using platform::webrtc::RTCDataChannel;
using platform::webrtc::RTCIceCandidate;
using platform::webrtc::RTCPeerConnectionState;
using platform::webrtc::RTCSessionDescription;

using pelorix::testing::Signal;
using platform::webrtc::testing::iceUfrag;
using platform::webrtc::testing::loopbackConfiguration;

// Records every transport event; forwards local candidates to `forward` when set.
class RecordingTransportDelegate : public TransportDelegate {
public:
    explicit RecordingTransportDelegate(Signal& signal) : signal_(signal) {}

    void transportDidUpdate(Transport&, RTCPeerConnectionState state) override {
        record([&] { states.push_back(state); });
    }
    void transportDidGenerate(Transport&, const RTCIceCandidate& candidate) override {
        std::function<void(const RTCIceCandidate&)> f;
        record([&] {
            candidates.push_back(candidate);
            f = forward;
        });
        if (f) f(candidate);
    }
    void transportDidOpen(Transport&, const std::shared_ptr<RTCDataChannel>& channel) override {
        std::function<void(const std::shared_ptr<RTCDataChannel>&)> f;
        record([&] {
            channels.push_back(channel);
            f = onChannel;
        });
        if (f) f(channel);
    }
    void transportDidAdd(Transport&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
                         const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>&) override {
        record([&] { added.push_back(track); });
    }
    void transportDidRemove(Transport&, const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track) override {
        record([&] { removed.push_back(track); });
    }
    void transportShouldNegotiate(Transport&) override { record([&] { ++shouldNegotiate; }); }
    void transportDidGenerateStats(Transport&, const std::vector<TrackStats>& records,
                                   pelorix::SignalTarget target) override {
        record([&] {
            stats.push_back(records);
            statsTargets.push_back(target);
        });
    }

    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(mutex);
        return f();
    }
    size_t eventCount() {
        return read([&] {
            return states.size() + candidates.size() + channels.size() + added.size() + removed.size() +
                   size_t(shouldNegotiate) + stats.size();
        });
    }
    bool reached(RTCPeerConnectionState state) {
        return read([&] { return std::find(states.begin(), states.end(), state) != states.end(); });
    }

    std::mutex mutex;
    std::vector<RTCPeerConnectionState> states;
    std::vector<RTCIceCandidate> candidates;
    std::vector<std::shared_ptr<RTCDataChannel>> channels;
    std::vector<std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>> added, removed;
    int shouldNegotiate = 0;
    std::vector<std::vector<TrackStats>> stats;
    std::vector<pelorix::SignalTarget> statsTargets;
    std::function<void(const RTCIceCandidate&)> forward;
    std::function<void(const std::shared_ptr<RTCDataChannel>&)> onChannel;

private:
    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        signal_.notify();
    }
    Signal& signal_;
};

// The text of a rejected promise's error, or "" when it was fulfilled.
template <class T>
std::string failureText(const Promise<T>& promise, double seconds = 20) {
    try {
        promise.wait(seconds);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// "candidate:<foundation> <component> <protocol> <priority> <address> <port>": how the candidate
// shows in an SDP (later attributes may be written differently).
inline std::string candidateLine(const RTCIceCandidate& c) {
    std::string text = c.sdp.rfind("candidate:", 0) == 0 ? c.sdp : "candidate:" + c.sdp;
    size_t pos = 0;
    for (int field = 0; field < 6 && pos != std::string::npos; ++field) pos = text.find(' ', pos + 1);
    return text.substr(0, pos);
}

class TransportPairTest : public ::testing::Test {
protected:
    void SetUp() override { makeTransports(false, false); }

    void TearDown() override {
        for (auto& t : {client, server}) {
            if (t) t->close().wait(10);
        }
        client.reset();
        server.reset();
        // Let the closes scheduled on the WebRTC queue, and any late candidate or description work,
        // run before the next test (or the end of the process, which tears libwebrtc's SSL down).
        webRTCQueue()->sync([] {});
        platform::dispatch::DispatchQueue::waitUntilIdle(10);
    }

    void makeTransports(bool clientStats, bool serverStats) {
        clientEvents = std::make_shared<RecordingTransportDelegate>(signal);
        serverEvents = std::make_shared<RecordingTransportDelegate>(signal);
        client = Transport::create(loopbackConfiguration(), pelorix::PUBLISHER, true, clientEvents, clientStats);
        server = Transport::create(loopbackConfiguration(), pelorix::SUBSCRIBER, false, serverEvents, serverStats);
        client->setOnOffer([this](const RTCSessionDescription& offer) {
            {
                std::lock_guard lock(offersMutex);
                offers.push_back(offer);
            }
            signal.notify();
            if (autoAnswer) answerOffer(offer);
            return Promise<void>::fulfilled();
        });
    }

    // Candidates of each side go straight to the other side.
    void trickleBothWays() {
        std::weak_ptr<Transport> s = server, c = client;
        clientEvents->read([&] {
            clientEvents->forward = [s](const RTCIceCandidate& cand) {
                if (auto t = s.lock()) t->addIceCandidate(cand);
            };
            return 0;
        });
        serverEvents->read([&] {
            serverEvents->forward = [c](const RTCIceCandidate& cand) {
                if (auto t = c.lock()) t->addIceCandidate(cand);
            };
            return 0;
        });
        // Candidates recorded before forwarding was switched on.
        for (auto& cand : clientEvents->read([&] { return clientEvents->candidates; })) server->addIceCandidate(cand);
        for (auto& cand : serverEvents->read([&] { return serverEvents->candidates; })) client->addIceCandidate(cand);
    }

    // The server applies the offer and answers; the answer is applied to the client. The result
    // settles when the client's setRemoteDescription does (including a follow-up offer).
    Promise<void> answerOffer(const RTCSessionDescription& offer) {
        auto s = server;
        auto c = client;
        if (!s || !c) return Promise<void>::rejected(InternalError::state("transport gone"));
        Promise<void> done;
        s->setRemoteDescription(offer)
            .then(s->queue(), [s] { return s->createAnswer(); })
            .then(s->queue(), [s](const RTCSessionDescription& answer) { return s->setLocalDescription(answer); })
            .then(s->queue(), [this, c](const RTCSessionDescription& answer) {
                {
                    std::lock_guard lock(offersMutex);
                    answers.push_back(answer);
                }
                return c->setRemoteDescription(answer);
            })
            .pipe(done);
        {
            std::lock_guard lock(offersMutex);
            answered.push_back(done);
        }
        return done;
    }

    size_t offerCount() {
        std::lock_guard lock(offersMutex);
        return offers.size();
    }
    RTCSessionDescription offer(size_t i) {
        std::lock_guard lock(offersMutex);
        return offers.at(i);
    }
    Promise<void> answeredPromise(size_t i) {
        std::lock_guard lock(offersMutex);
        return answered.at(i);
    }

    bool waitConnected() {
        return signal.waitUntil([&] {
            return clientEvents->reached(RTCPeerConnectionState::connected) &&
                   serverEvents->reached(RTCPeerConnectionState::connected);
        });
    }

    // The client's data channels "_reliable" and "_lossy", as the engine makes them.
    void openClientChannels(const std::weak_ptr<platform::webrtc::RTCDataChannelDelegate>& delegate = {}) {
        reliable = client->dataChannel("_reliable", WebRTCFactory::createDataChannelConfiguration(true, -1), delegate);
        lossy = client->dataChannel("_lossy", WebRTCFactory::createDataChannelConfiguration(true, 0), delegate);
        ASSERT_TRUE(reliable && lossy);
    }

    // Offer, answer and trickle until both sides are connected.
    void connect() {
        autoAnswer = true;
        trickleBothWays();
        ASSERT_NO_THROW(client->createAndSendOffer().wait(20));
        ASSERT_TRUE(signal.waitUntil([&] { return offerCount() >= 1; }));
        ASSERT_EQ(failureText(answeredPromise(0)), "");
        ASSERT_TRUE(waitConnected());
    }

    Signal signal;
    std::shared_ptr<RecordingTransportDelegate> clientEvents, serverEvents;
    std::shared_ptr<Transport> client, server;
    std::shared_ptr<RTCDataChannel> reliable, lossy;
    std::atomic<bool> autoAnswer{false};
    std::mutex offersMutex;
    std::vector<RTCSessionDescription> offers, answers;
    std::vector<Promise<void>> answered;
};

}  // namespace pelorix::sdk::testing
