/*
 * Measures what arrives on each subscribed track and what the audio device plays. follow keeps one
 * entry per current track and puts a frame counter on the video ones; report and playout turn the
 * growth of running counters into rates. Both move their baselines on each call, so a result
 * covers the time since the call before it. The list of entries has no lock, so calls must not
 * overlap.
 */
#include "demo/ReceptionMeter.h"

#include <algorithm>
#include <cstdio>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Track/VideoTrack.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::demo {

namespace {

// One decimal, rounded: 29.96 gives "30.0".
std::string fixed1(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Renderers are added and removed on the main queue.
void attach(const std::shared_ptr<sdk::Track>& track, const std::shared_ptr<FrameCounter>& counter, bool add) {
    auto video = std::dynamic_pointer_cast<sdk::VideoTrack>(track);
    if (!video) return;
    platform::dispatch::DispatchQueue::main()->sync([&] {
        if (add) {
            video->add(counter);
        } else {
            video->remove(counter);
        }
    });
}

}  // namespace

// The device's counters may already be running, so their present values become the baseline for
// the first playout.
ReceptionMeter::ReceptionMeter() : lastPlayout_(std::chrono::steady_clock::now()) {
    auto adm = sdk::WebRTCFactory::peerConnectionFactory().audioDeviceModule();
    played_ = adm->playedFrames();
    playedWithSound_ = adm->playedNonSilentFrames();
}

// Tracks can outlive the meter, so its counters are taken off them here.
ReceptionMeter::~ReceptionMeter() {
    for (const auto& m : measured_) {
        if (m.counter) attach(m.subscription.track, m.counter, false);
    }
}

void ReceptionMeter::follow(const std::vector<Subscription>& subscriptions) {
    // Entries are matched by track object, so a new object for the same publication starts from
    // zero. The predicate also detaches the counter, which works because it runs exactly once per
    // entry.
    std::erase_if(measured_, [&](const Measured& m) {
        const bool gone = std::none_of(subscriptions.begin(), subscriptions.end(),
                                       [&](const Subscription& s) { return s.track == m.subscription.track; });
        if (gone && m.counter) attach(m.subscription.track, m.counter, false);
        return gone;
    });
    for (const auto& s : subscriptions) {
        const bool known = std::any_of(measured_.begin(), measured_.end(),
                                       [&](const Measured& m) { return m.subscription.track == s.track; });
        // Skipping null tracks here is what lets report dereference each entry's track unchecked.
        if (known || !s.track) continue;
        Measured m{s, nullptr, 0, std::chrono::steady_clock::now()};
        if (s.track->kind() == sdk::Track::Kind::video) {
            m.counter = std::make_shared<FrameCounter>();
            attach(s.track, m.counter, true);
        }
        measured_.push_back(std::move(m));
    }
}

std::vector<std::string> ReceptionMeter::report() {
    const auto now = std::chrono::steady_clock::now();

    // Video before audio on each line, whatever order the tracks arrived in.
    std::stable_sort(measured_.begin(), measured_.end(), [](const Measured& a, const Measured& b) {
        return (a.counter != nullptr) > (b.counter != nullptr);
    });
    // Built after the sort, so a participant with video comes before one with only audio who
    // arrived earlier.
    std::vector<std::string> participants;  // in order of their first track
    std::vector<std::string> lines;
    for (const auto& m : measured_) {
        if (std::find(participants.begin(), participants.end(), m.subscription.participant) == participants.end()) {
            participants.push_back(m.subscription.participant);
            lines.push_back(m.subscription.participant + ":");
        }
    }
    for (auto& m : measured_) {
        // Names and lines share their positions, and the loop above has entered every participant,
        // so the search always succeeds.
        const size_t at = static_cast<size_t>(
            std::find(participants.begin(), participants.end(), m.subscription.participant) - participants.begin());
        std::string& line = lines[at];
        // A line still ending in a colon has no track yet; later tracks get a comma first.
        if (line.back() != ':') line += ",";
        const auto& track = *m.subscription.track;
        // The floor of a millisecond avoids dividing by zero when calls follow closely. Sixty new
        // frames over 2 seconds give 30.0.
        const double elapsed = std::max(1e-3, std::chrono::duration<double>(now - m.since).count());
        m.since = now;
        if (m.counter) {
            const long frames = m.counter->frames();
            // Tests the total, not the growth: a video that has stalled shows 0.0 frames/s
            // instead.
            if (frames == 0) {
                line += " video \"" + track.name() + "\" no frame yet";
            } else {
                line += " video \"" + track.name() + "\" " + m.counter->size() + " " +
                        fixed1(static_cast<double>(frames - m.framesAtLastReport) / elapsed) + " frames/s";
            }
            m.framesAtLastReport = frames;
        } else if (auto stats = track.stats()) {
            line += " audio \"" + track.name() + "\" " + fixed1(static_cast<double>(stats->bpsReceived()) / 1000.0) +
                    " kbit/s";
        } else {
            line += " audio \"" + track.name() + "\" (no statistics yet)";
        }
    }
    return lines;
}

// Keeps its own baseline, apart from report's. Over 5 seconds, 500 frames played with 250 not
// silent give "50.0 of 100.0".
std::string ReceptionMeter::playout() {
    auto adm = sdk::WebRTCFactory::peerConnectionFactory().audioDeviceModule();
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::max(1e-3, std::chrono::duration<double>(now - lastPlayout_).count());
    const uint64_t played = adm->playedFrames();
    const uint64_t withSound = adm->playedNonSilentFrames();
    std::string line = fixed1(static_cast<double>(withSound - playedWithSound_) / elapsed) + " of " +
                       fixed1(static_cast<double>(played - played_) / elapsed) + " 10 ms frames/s carried sound";
    lastPlayout_ = now;
    played_ = played;
    playedWithSound_ = withSound;
    return line;
}

}  // namespace pelorix::demo
