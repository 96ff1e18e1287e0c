/*
 * Turns track counts and the speaker preference into a platform audio session setup. Every state
 * write triggers configureAudioSession with the new and old state, which asks the process-wide
 * hook, then the manager's custom function, and otherwise queues the default configuration on the
 * WebRTC queue. Hooks run while the state write is in progress, so a thread-local marker makes the
 * guarded accessors throw there instead of waiting on that write. The two hook slots have mutexes
 * of their own, which lets them be read during the write.
 */
#include "Pelorix/Track/Support/AudioManager.h"

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Types/Errors.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCAudioSession.h"

namespace pelorix::sdk {

using namespace platform::webrtc;

namespace {
// The manager whose configuration runs on this thread right now (inside its state write).
thread_local const AudioManager* configuringManager = nullptr;

// Marks the current thread as configuring for as long as the scope lives. The earlier value is
// restored rather than cleared, so a configuration of one manager nested in another's leaves the
// outer mark intact, also when a hook throws.
struct ConfiguringScope {
    explicit ConfiguringScope(const AudioManager* m) : previous(configuringManager) { configuringManager = m; }
    ~ConfiguringScope() { configuringManager = previous; }
    const AudioManager* previous;
};

}  // namespace

std::string_view toString(AudioManager::TrackState state) {
    switch (state) {
        case AudioManager::TrackState::none: return "none";
        case AudioManager::TrackState::localOnly: return "localOnly";
        case AudioManager::TrackState::remoteOnly: return "remoteOnly";
        case AudioManager::TrackState::localAndRemote: return "localAndRemote";
    }
    // Reached for a value outside the enumerators, which a cast can produce.
    return "none";
}

// Classifies by which counts are above zero. Two local and no remote tracks give localOnly; a
// count below zero fits none of the tests, so -1 local and 1 remote give none.
AudioManager::TrackState AudioManager::State::trackState() const {
    if (localTracksCount > 0 && remoteTracksCount == 0) return TrackState::localOnly;
    if (localTracksCount == 0 && remoteTracksCount > 0) return TrackState::remoteOnly;
    if (localTracksCount > 0 && remoteTracksCount > 0) return TrackState::localAndRemote;
    return TrackState::none;
}

std::string AudioManager::State::description() const {
    return "State(localTracksCount: " + std::to_string(localTracksCount) +
           ", remoteTracksCount: " + std::to_string(remoteTracksCount) +
           ", preferSpeakerOutput: " + (preferSpeakerOutput ? "true" : "false") + ")";
}

namespace {
struct SessionHookSlot {
    platform::Mutex mutex;
    AudioManager::SessionHook hook GUARDED_BY(mutex);
};

SessionHookSlot& sessionHookSlot() {
    // Allocated once and not deleted, so the slot stays usable while other static objects are
    // destroyed at exit.
    static auto* slot = new SessionHookSlot();  // lives for the process
    return *slot;
}
}  // namespace

// Returns a copy, so the hook is called after this lock is released and may itself replace the
// hook without deadlock.
AudioManager::SessionHook AudioManager::sessionHook() {
    std::lock_guard lock(sessionHookSlot().mutex);
    return sessionHookSlot().hook;
}

void AudioManager::setSessionHook(SessionHook hook) {
    std::lock_guard lock(sessionHookSlot().mutex);
    sessionHookSlot().hook = std::move(hook);
}

const std::shared_ptr<AudioManager>& AudioManager::shared() {
    static const auto* instance = new std::shared_ptr<AudioManager>(makeForTesting());  // lives for the process
    return *instance;
}

std::shared_ptr<AudioManager> AudioManager::makeForTesting() {
    auto manager = std::shared_ptr<AudioManager>(new AudioManager());
    // The callback is stored inside the manager's own state; a strong pointer there would form a
    // cycle and the manager would not be freed.
    std::weak_ptr<AudioManager> weak = manager;
    // Installed here and not in the constructor, because a weak pointer to the manager exists only
    // once a shared_ptr owns it.
    manager->_state.setOnMutate([weak](const State& newState, const State& oldState) {
        if (auto self = weak.lock()) self->configureAudioSession(newState, oldState);
    });
    return manager;
}

AudioManager::AudioManager() : _state(State{}) {}

void AudioManager::checkNotInsideHook() const {
    // Compares with this manager on this thread, so a hook may still use a different manager, and
    // other threads are not refused.
    if (configuringManager == this) {
        throw std::logic_error(
            "AudioManager: a configuration hook must not read or write the audio manager; use the states it receives");
    }
}

AudioManager::ConfigureAudioSessionFunc AudioManager::customConfigureAudioSessionFunc() const {
    // A separate mutex from the state's: configureAudioSession calls this inside the state write,
    // where reading _state would wait on itself.
    std::lock_guard lock(hookMutex_);
    return customConfigureAudioSessionFunc_;
}

void AudioManager::setCustomConfigureAudioSessionFunc(ConfigureAudioSessionFunc func) {
    std::lock_guard lock(hookMutex_);
    customConfigureAudioSessionFunc_ = std::move(func);
}

bool AudioManager::preferSpeakerOutput() const {
    checkNotInsideHook();
    return _state.get(&State::preferSpeakerOutput);
}

void AudioManager::setPreferSpeakerOutput(bool value) {
    // The write below is synchronous, so from a hook it would wait for the write that is running
    // the hook. The check turns that into an exception.
    checkNotInsideHook();
    _state.mutate([value](State& s) { s.preferSpeakerOutput = value; });
}

int AudioManager::localTracksCount() const {
    checkNotInsideHook();
    return _state.get(&State::localTracksCount);
}

int AudioManager::remoteTracksCount() const {
    checkNotInsideHook();
    return _state.get(&State::remoteTracksCount);
}

void AudioManager::trackDidStart(Type type) {
    // Queued, not waited for, so this needs no check for being inside a hook, and track code can
    // call it without blocking on a configuration.
    _state.mutateAsync([type](State& s) {
        if (type == Type::local) {
            ++s.localTracksCount;
        } else {
            ++s.remoteTracksCount;
        }
    });
}

void AudioManager::trackDidStop(Type type) {
    _state.mutateAsync([type](State& s) {
        if (type == Type::local) {
            --s.localTracksCount;
        } else {
            --s.remoteTracksCount;
        }
    });
}

// Picks one of three ways: session hook, custom function, default. A hook that is set replaces the
// default completely, and one that throws a std::exception is logged without falling back to the
// default, so the session then stays as it was.
void AudioManager::configureAudioSession(const State& newState, const State& oldState) {
    log(oldState.description() + " -> " + newState.description());
    ConfiguringScope scope(this);
    try {
        if (auto hook = sessionHook()) {
            hook(newState.trackState(), oldState.trackState());
            return;
        }
        if (auto custom = customConfigureAudioSessionFunc()) {
            custom(newState, oldState);
            return;
        }
    } catch (const std::exception& e) {
        log(std::string("Audio session hook failed: ") + e.what(), LogLevel::error);
        return;
    }
    defaultConfigureAudioSessionFunc(newState, oldState);
}

void AudioManager::defaultConfigureAudioSessionFunc(const State& newState, const State& oldState) {
    std::weak_ptr<AudioManager> weak = weak_from_this();
    // The states are captured by value, so the block configures for the change that queued it even
    // if newer changes have come since. The weak pointer lets a manager that is gone skip the
    // work.
    webRTCQueue()->async([weak, newState, oldState] {
        auto self = weak.lock();
        if (!self) return;
        // Starts from the current WebRTC configuration and overwrites category, mode and options,
        // so its other fields are kept.
        auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
        const auto state = newState.trackState();
        if (state == TrackState::remoteOnly && newState.preferSpeakerOutput) {
            configuration.category = AVAudioSessionCategoryPlayback;
            configuration.mode = AVAudioSessionModeSpokenAudio;
            configuration.categoryOptions = 0;
        } else if (state == TrackState::none) {
            configuration.category = AVAudioSessionCategorySoloAmbient;
            configuration.mode = AVAudioSessionModeDefault;
            configuration.categoryOptions = 0;
        } else {
            // remoteOnly gets here only with the speaker preference off, which gives voice chat.
            // One local track with the preference on gives video chat, with it off voice chat.
            const bool video = state != TrackState::remoteOnly && newState.preferSpeakerOutput;
            configuration.category = AVAudioSessionCategoryPlayAndRecord;
            configuration.mode = video ? AVAudioSessionModeVideoChat : AVAudioSessionModeVoiceChat;
            configuration.categoryOptions = AVAudioSessionCategoryOptionAllowBluetooth |
                                            AVAudioSessionCategoryOptionAllowBluetoothA2DP;
        }
        RTCAudioSessionConfiguration::setWebRTCConfiguration(configuration);

        // Three outcomes: activate, deactivate or leave activation alone. Going from 0 to 1 local
        // tracks activates, from 1 to 2 stays localOnly and leaves it empty, and from 1 to 0
        // deactivates.
        std::optional<bool> setActive;
        const auto oldTrackState = oldState.trackState();
        if (oldTrackState == TrackState::none && state != TrackState::none) setActive = true;
        if (oldTrackState != TrackState::none && state == TrackState::none) setActive = false;

        auto& session = RTCAudioSession::sharedInstance();
        // RTCAudioSession requires its lock to be held while the configuration is changed; the
        // unlock below is reached on the error path too, since errors are returned and logged.
        session.lockForConfiguration();
        self->log("configuring audio session category: " + configuration.category + ", mode: " + configuration.mode +
                  ", setActive: " + (setActive ? (*setActive ? "Optional(true)" : "Optional(false)") : "nil"),
                  LogLevel::debug, __FILE__, "defaultConfigureAudioSessionFunc");
        auto error = setActive ? session.setConfiguration(configuration, *setActive) : session.setConfiguration(configuration);
        if (error) {
            self->log("Failed to configure audio session with error: " + errorDescription(error), LogLevel::error,
                      __FILE__, "defaultConfigureAudioSessionFunc");
        }
        session.unlockForConfiguration();
    });
}

void AudioManager::waitUntilConfigured() const {
    _state.read([](const State&) { return 0; });  // every earlier write (and its queued block) has run
    // Must come after the state read: by then each earlier write has queued its block, and this
    // empty block runs behind them. In the other order a block queued by a late write would be
    // missed.
    webRTCQueue()->sync([] {});
}

}  // namespace pelorix::sdk
