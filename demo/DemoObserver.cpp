/*
 * Prints what happens in a room as timestamped lines and records it so that other threads can wait
 * for it. Each recording callback prints first, then updates the shared lists under one mutex, and
 * finally signals the condition variable. The waiting methods sleep on that variable and test the
 * recorded history, so an event that came before the wait began is still found. The print function
 * is shared with the rest of the demo and remembers when standard output has failed.
 */
#include "demo/DemoObserver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Publications/RemoteTrackPublication.h"
#include "Pelorix/Types/Errors.h"
#include "platform/logging/OutputLock.h"

namespace pelorix::demo {

namespace {
// Taken during static initialisation, so the stamps count from about the start of the process and
// not from the first line printed.
const auto startTime = std::chrono::steady_clock::now();
// Set on the first failed write and not cleared again here; atomic because it is read without the
// output lock.
std::atomic<bool> outputFailed{false};

// Payload bytes as text, with anything unprintable shown as "."; long payloads shortened.
std::string printable(const std::string& bytes) {
    std::string text;
    // Works byte by byte, so a two-byte UTF-8 character becomes two dots. Bytes from 0x80 up fail
    // one of the two comparisons whether char is signed or not.
    for (char c : bytes.substr(0, 80)) text.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    if (bytes.size() > 80) text += "...";
    return text;
}
}  // namespace

void say(const std::string& who, const std::string& text) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f", seconds);
    // The logger's lock: with --verbose the room client's log lines go to standard output as well.
    std::lock_guard lock(platform::logging::outputMutex());
    // The flush in std::endl pushes the line out now, so a closed pipe is noticed by the check
    // below and not some lines later.
    std::cout << stamp << "  " << who << ": " << text << std::endl;
    if (!std::cout) outputFailed = true;
}

bool outputClosed() { return outputFailed; }

// The line is printed before the state is recorded, so anything a woken waiter prints comes after
// it. Printing also stays outside mutex_, so slow output doesn't hold up the readers.
void DemoObserver::roomDidUpdate(sdk::Room&, const sdk::ConnectionState& state, const sdk::ConnectionState& old) {
    std::string line = "connection state " + old.id() + " -> " + state.id();
    if (auto error = state.disconnectedWithError()) line += " (" + sdk::errorDescription(error) + ")";
    say(name_, line);
    {
        std::lock_guard lock(mutex_);
        states_.push_back(state.id());
    }
    changed_.notify_all();
}

void DemoObserver::roomParticipantDidReceiveData(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>&,
                                                 const std::string& data) {
    say(name_, "received data \"" + printable(data) + "\"");
    {
        std::lock_guard lock(mutex_);
        // The full raw payload is kept, not the shortened printable form, because waitForData
        // compares exact bytes.
        received_.push_back(data);
    }
    changed_.notify_all();
}

namespace {
std::string kindName(const sdk::Track& track) { return track.kind() == sdk::Track::Kind::video ? "video" : "audio"; }
}  // namespace

void DemoObserver::roomParticipantDidSubscribePublication(sdk::Room&,
                                                          const std::shared_ptr<sdk::RemoteParticipant>& participant,
                                                          const std::shared_ptr<sdk::RemoteTrackPublication>& publication,
                                                          const std::shared_ptr<sdk::Track>& track) {
    if (!track || !participant) return;
    say(name_, "subscribed to " + kindName(*track) + " track \"" + track->name() + "\" of " + participant->identity());
    {
        std::lock_guard lock(mutex_);
        // tracks_ only grows, while subscriptions_ is trimmed on unsubscribe and leave. Use
        // subscriptions() for what is current now.
        tracks_.push_back(track);
        subscriptions_.push_back({participant->identity(), publication ? publication->sid() : std::string(), track});
    }
    changed_.notify_all();
}

void DemoObserver::roomParticipantDidUnsubscribePublication(sdk::Room&,
                                                            const std::shared_ptr<sdk::RemoteParticipant>& participant,
                                                            const std::shared_ptr<sdk::RemoteTrackPublication>&,
                                                            const std::shared_ptr<sdk::Track>& track) {
    if (!track) return;
    say(name_, "unsubscribed from " + kindName(*track) + " track \"" + track->name() + "\"" +
                   (participant ? " of " + participant->identity() : std::string()));
    {
        std::lock_guard lock(mutex_);
        // Entries are matched by track object, so other tracks of the same participant stay.
        std::erase_if(subscriptions_, [&](const Subscription& s) { return s.track == track; });
    }
    changed_.notify_all();
}

void DemoObserver::roomParticipantDidJoin(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& participant) {
    if (participant) say(name_, participant->identity() + " joined");
}

void DemoObserver::roomParticipantDidLeave(sdk::Room&, const std::shared_ptr<sdk::RemoteParticipant>& participant) {
    if (participant) say(name_, participant->identity() + " left");
    // The participant's tracks go with it, whether or not unsubscribe events came first.
    if (participant) {
        std::lock_guard lock(mutex_);
        const auto identity = participant->identity();
        std::erase_if(subscriptions_, [&](const Subscription& s) { return s.participant == identity; });
    }
    changed_.notify_all();
}

std::vector<Subscription> DemoObserver::subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
}

// Changes no recorded data; it makes waiters test their condition again, which matters when a
// waitFor predicate also depends on something outside this object.
void DemoObserver::wake() {
    // Taking the lock orders the wake-up after any waiter's check of its condition.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

// Returns null if the time runs out. The loop doesn't stop at the first match, so with two video
// tracks recorded the later one is returned, even if it has since been unsubscribed.
std::shared_ptr<sdk::Track> DemoObserver::waitForTrack(sdk::Track::Kind kind, double seconds) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<sdk::Track> found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        for (const auto& t : tracks_)
            if (t->kind() == kind) found = t;
        return found != nullptr;
    });
    return found;
}

std::vector<std::string> DemoObserver::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

std::vector<std::string> DemoObserver::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// The predicate runs with mutex_ held, so it must use the two lists it is given and not call
// states() or received(), which take the same lock. On timeout the result is the predicate's final
// answer.
bool DemoObserver::waitFor(
    double seconds,
    const std::function<bool(const std::vector<std::string>&, const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(states_, received_); });
}

// Pass the number of states seen before triggering a change. With count 2 and history A, B, C, B,
// only C and B are searched, so the earlier B can't satisfy the wait. The size test also keeps the
// start iterator within the list.
bool DemoObserver::waitForStateAfter(size_t count, const std::string& state, double seconds) {
    return waitFor(seconds, [&](const auto& states, const auto&) {
        return states.size() > count &&
               std::find(states.begin() + static_cast<std::ptrdiff_t>(count), states.end(), state) != states.end();
    });
}

// Looks only at the newest state, so one that is quickly replaced can be missed; waitForStateAfter
// also finds states that have already passed.
bool DemoObserver::waitForLastState(const std::string& state, double seconds) {
    return waitFor(seconds, [&](const auto& states, const auto&) { return !states.empty() && states.back() == state; });
}

// Searches everything received so far, so an identical earlier payload satisfies the wait at once.
bool DemoObserver::waitForData(const std::string& payload, double seconds) {
    return waitFor(seconds, [&](const auto&, const auto& received) {
        return std::find(received.begin(), received.end(), payload) != received.end();
    });
}

}  // namespace pelorix::demo
