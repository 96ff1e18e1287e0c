/*
 * Records delegate callbacks as name and text arguments, so that tests can query them or wait for
 * them. The callbacks all go through record(), which stores the call under the mutex, wakes the
 * waiters and then passes it to the optional echo. Queries return copies taken under the same
 * mutex, so callbacks may keep arriving on other threads while a test reads its result.
 */
#include "platform/host/testing/RecordingCallModuleDelegate.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/DispatchQueue.h"

namespace olvex::core {

namespace {
std::string text(bool value) { return value ? "true" : "false"; }
std::string text(const std::optional<std::string>& value) { return value ? *value : "nil"; }
// "%g" keeps six significant digits, which hides float noise: 0.1f reads "0.1". Its output stays
// well within the buffer.
std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}
// The size test must come first, since std::equal would otherwise read past the end of args. An
// empty prefix matches any call.
bool startsWith(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    return prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}
}  // namespace

// Gives for example "didMute(p1, t1, true, false)".
std::string RecordingCallModuleDelegate::Call::text() const {
    std::string out = name + "(";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + args[i];
    return out + ")";
}

void RecordingCallModuleDelegate::record(std::string name, std::vector<std::string> args, std::optional<double> level) {
    // The thread check has to happen here, on the thread that made the callback.
    Call call{std::move(name), std::move(args), platform::dispatch::DispatchQueue::isMainThread(), level};
    std::function<void(const Call&)> echo;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        // Copied so that the echo runs after the lock is released and may call the recorder's own
        // methods.
        echo = echo_;
    }
    changed_.notify_all();
    if (echo) echo(call);
}

std::vector<RecordingCallModuleDelegate::Call> RecordingCallModuleDelegate::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<RecordingCallModuleDelegate::Call> RecordingCallModuleDelegate::callsNamed(const std::string& name) const {
    return matching(name);
}

// Arguments are compared from the front, so {"p1"} finds the calls whose first argument is "p1",
// whatever follows.
std::vector<RecordingCallModuleDelegate::Call> RecordingCallModuleDelegate::matching(
    const std::string& name, const std::vector<std::string>& args) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> found;
    for (const auto& call : calls_) {
        if (call.name == name && startsWith(call.args, args)) found.push_back(call);
    }
    return found;
}

size_t RecordingCallModuleDelegate::count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

// Counts calls already recorded as well as new ones, so one that arrived before the wait satisfies
// it. Call clear() first to wait for a fresh one.
bool RecordingCallModuleDelegate::waitFor(const std::string& name, const std::vector<std::string>& args, double seconds,
                                          size_t times) const {
    return waitUntil(
        [&](const std::vector<Call>& calls) {
            return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call& call) {
                       return call.name == name && startsWith(call.args, args);
                   })) >= times;
        },
        seconds);
}

// The condition is tested before sleeping and again after each wake-up; false means it still did
// not hold when the time ran out. It runs with mutex_ held, so it must use the list it is given
// and not calls(), which would lock mutex_ again on the same thread.
bool RecordingCallModuleDelegate::waitUntil(const std::function<bool(const std::vector<Call>&)>& done,
                                            double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&]() REQUIRES(mutex_) { return done(calls_); });
}

// A record() that has already copied the old echo may still run it after this returns.
void RecordingCallModuleDelegate::setEcho(std::function<void(const Call&)> echo) {
    std::lock_guard lock(mutex_);
    echo_ = std::move(echo);
}

// Leaves the echo installed and wakes no waiter; a wait in progress goes on with the emptied list.
void RecordingCallModuleDelegate::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void RecordingCallModuleDelegate::didSessionConnected() { record("didSessionConnected", {}); }
void RecordingCallModuleDelegate::didSessionDisconnected() { record("didSessionDisconnected", {}); }
void RecordingCallModuleDelegate::didParticipantAvailable(const std::string& participantId, bool active) {
    record("didParticipantAvailable", {participantId, text(active)});
}
void RecordingCallModuleDelegate::didPublisherVideoAvailable(const std::string& participantId,
                                                             const std::optional<std::string>& trackId, bool published) {
    record("didPublisherVideoAvailable", {participantId, text(trackId), text(published)});
}
void RecordingCallModuleDelegate::didPublisherAudioAvailable(const std::string& participantId,
                                                             const std::optional<std::string>& trackId, bool published) {
    record("didPublisherAudioAvailable", {participantId, text(trackId), text(published)});
}
void RecordingCallModuleDelegate::didRemoteVideoAvailable(const std::string& participantId,
                                                          const std::optional<std::string>& trackId, bool published,
                                                          bool audio) {
    record("didRemoteVideoAvailable", {participantId, text(trackId), text(published), text(audio)});
}
void RecordingCallModuleDelegate::didRemoteAudioAvailable(const std::string& participantId,
                                                          const std::optional<std::string>& trackId, bool published,
                                                          bool video) {
    record("didRemoteAudioAvailable", {participantId, text(trackId), text(published), text(video)});
}
void RecordingCallModuleDelegate::didRemoteStreamDropped(const std::optional<std::string>& trackId, bool video,
                                                         bool audio) {
    // Arguments are stored in the order of the callback's parameters, here video before audio, and
    // a prefix given to matching() or waitFor() must follow it.
    record("didRemoteStreamDropped", {text(trackId), text(video), text(audio)});
}
void RecordingCallModuleDelegate::drawParticipant(const std::string& participantId, bool audio, bool video) {
    record("drawParticipant", {participantId, text(audio), text(video)});
}
void RecordingCallModuleDelegate::didMute(const std::string& participantId, const std::string& trackId, bool muted,
                                          bool video) {
    // The track id is a plain string in this callback, so it needs no "nil" form.
    record("didMute", {participantId, trackId, text(muted), text(video)});
}
void RecordingCallModuleDelegate::emitStreamPublishStateChanged(const std::string& trackId, bool audio, bool video) {
    record("emitStreamPublishStateChanged", {trackId, text(audio), text(video)});
}
void RecordingCallModuleDelegate::emitAudioPublishedChanged(bool published) {
    record("emitAudioPublishedChanged", {text(published)});
}
void RecordingCallModuleDelegate::emitVideoPublishedChanged(bool published) {
    record("emitVideoPublishedChanged", {text(published)});
}
void RecordingCallModuleDelegate::setVideoAreaWaitingIndicator(bool enable) {
    record("setVideoAreaWaitingIndicator", {text(enable)});
}
void RecordingCallModuleDelegate::qualityConnectionChanged(const std::string& participantId, int level) {
    // The level is kept twice: as text for matching and as a number for comparisons, so 3 is
    // stored as "3" and 3.0.
    record("qualityConnectionChanged", {participantId, std::to_string(level)}, level);
}
void RecordingCallModuleDelegate::didSpeaking(const std::string& participantId, float level) {
    // The text is rounded but the number is not: 0.1234567f is matched as "0.123457", so tests of
    // exact levels should read the numeric field.
    record("didSpeaking", {participantId, number(level)}, level);
}

}  // namespace olvex::core
