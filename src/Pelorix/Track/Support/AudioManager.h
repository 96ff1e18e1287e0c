#pragma once
// The process-wide policy for the platform audio session. Counts the published local audio tracks
// and the started remote ones, derives from them (and the speaker preference) whether the app only
// plays, only records or does both, and after every change configures the WebRTC audio session:
// category, mode, options, and activation when the session goes from idle to busy or back.
//
// Host code may take the decision over with the session hook (set through the facade's
// Pelorix::setOnShouldConfigureAudioSession; checked first) or the manager's customConfigureAudioSessionFunc. Both hooks run inside the
// manager's exclusive state write and receive the states as arguments: a hook that reads or writes
// the manager fails at once with std::logic_error (never waits on itself); the manager logs what a
// hook throws and carries on.
//
// Threads: every member may be called from any thread. Count changes are asynchronous writes; the
// default configuration runs on the WebRTC queue, one block per change, in order.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/StateSync.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

class AudioManager : public std::enable_shared_from_this<AudioManager>, public Loggable {
public:
    enum class TrackState { none, localOnly, remoteOnly, localAndRemote };
    enum class Type { local, remote };
    // Process-wide: when set, every manager calls it instead of configuring the session itself.
    using SessionHook = std::function<void(TrackState newState, TrackState oldState)>;
    static SessionHook sessionHook();
    static void setSessionHook(SessionHook hook);

    struct State {
        int localTracksCount = 0;
        int remoteTracksCount = 0;
        bool preferSpeakerOutput = true;

        TrackState trackState() const;
        // "State(localTracksCount: 0, remoteTracksCount: 0, preferSpeakerOutput: true)"
        std::string description() const;
        bool operator==(const State&) const = default;
    };

    using ConfigureAudioSessionFunc = std::function<void(const State& newState, const State& oldState)>;

    static const std::shared_ptr<AudioManager>& shared();
    // A separate manager with the same behaviour, for tests that must not share the process's counts.
    static std::shared_ptr<AudioManager> makeForTesting();

    ConfigureAudioSessionFunc customConfigureAudioSessionFunc() const;
    void setCustomConfigureAudioSessionFunc(ConfigureAudioSessionFunc func);

    // A write is synchronous and runs the configuration even when the value does not change.
    bool preferSpeakerOutput() const;
    void setPreferSpeakerOutput(bool value);

    int localTracksCount() const;
    int remoteTracksCount() const;

    // Raise / lower one count; return at once (the write is asynchronous). No floor at zero.
    void trackDidStart(Type type);
    void trackDidStop(Type type);

    // The default configuration: queues one block on the WebRTC queue and returns.
    void defaultConfigureAudioSessionFunc(const State& newState, const State& oldState);

    // Waits until every configuration queued so far (state writes and WebRTC-queue blocks) has run.
    // For tests and host code; not callable from a hook or the WebRTC queue.
    void waitUntilConfigured() const;

private:
    AudioManager();
    void configureAudioSession(const State& newState, const State& oldState);
    void checkNotInsideHook() const;

    mutable platform::Mutex hookMutex_;
    ConfigureAudioSessionFunc customConfigureAudioSessionFunc_ GUARDED_BY(hookMutex_);
    StateSync<State> _state;
};

std::string_view toString(AudioManager::TrackState state);

}  // namespace pelorix::sdk
