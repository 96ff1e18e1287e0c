#pragma once
// A CallModuleDelegate that records every callback in arrival order: its name, its arguments as
// texts, whether it arrived on the main thread, and its numeric level where it has one. Hosts wait
// for a callback with given arguments (bounded) and may echo each call as it arrives.
//
// Threads: callbacks may arrive on any thread; every method is safe from any thread. The echo runs
// on the thread of the callback, outside the recorder's lock.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/host/CallModuleDelegate.h"

namespace olvex::core {

class RecordingCallModuleDelegate : public CallModuleDelegate {
public:
    struct Call {
        std::string name;               // "didSessionConnected", "didMute", ...
        std::vector<std::string> args;  // each argument as text: "true"/"false", "nil", numbers, strings as they are
        bool onMain = false;            // made on the main thread
        std::optional<double> level;    // didSpeaking's level, qualityConnectionChanged's level
        // "name(arg, arg, ...)"
        std::string text() const;
    };

    std::vector<Call> calls() const;
    std::vector<Call> callsNamed(const std::string& name) const;
    // Calls named `name` whose arguments start with `args` (an empty list matches every call).
    std::vector<Call> matching(const std::string& name, const std::vector<std::string>& args = {}) const;
    size_t count() const;

    // Waits until at least `times` calls match; false after `seconds`.
    bool waitFor(const std::string& name, const std::vector<std::string>& args = {}, double seconds = 10.0,
                 size_t times = 1) const;
    // Waits until `done(calls)` holds; false after `seconds`.
    bool waitUntil(const std::function<bool(const std::vector<Call>&)>& done, double seconds = 10.0) const;

    void setEcho(std::function<void(const Call&)> echo);
    void clear();

    // CallModuleDelegate.
    void didSessionConnected() override;
    void didSessionDisconnected() override;
    void didParticipantAvailable(const std::string& participantId, bool active) override;
    void didPublisherVideoAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                    bool published) override;
    void didPublisherAudioAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                    bool published) override;
    void didRemoteVideoAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                 bool published, bool audio) override;
    void didRemoteAudioAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                 bool published, bool video) override;
    void didRemoteStreamDropped(const std::optional<std::string>& trackId, bool video, bool audio) override;
    void drawParticipant(const std::string& participantId, bool audio, bool video) override;
    void didMute(const std::string& participantId, const std::string& trackId, bool muted, bool video) override;
    void emitStreamPublishStateChanged(const std::string& trackId, bool audio, bool video) override;
    void emitAudioPublishedChanged(bool published) override;
    void emitVideoPublishedChanged(bool published) override;
    void setVideoAreaWaitingIndicator(bool enable) override;
    void qualityConnectionChanged(const std::string& participantId, int level) override;
    void didSpeaking(const std::string& participantId, float level) override;

private:
    void record(std::string name, std::vector<std::string> args, std::optional<double> level = std::nullopt)
        EXCLUDES(mutex_);

    mutable platform::Mutex mutex_;
    mutable platform::ConditionVariable changed_;
    std::vector<Call> calls_ GUARDED_BY(mutex_);
    std::function<void(const Call&)> echo_ GUARDED_BY(mutex_);
};

}  // namespace olvex::core
