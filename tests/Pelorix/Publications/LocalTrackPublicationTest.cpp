// The local publication without a server: how subscribed qualities switch sender layers, what
// happens to a mute signal that cannot be sent, and a user's switch against a suspend and resume.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Pelorix/Core/Engine.h"
#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Protocols/ParticipantDelegate.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "support/EventLog.h"
#include "support/LogCapture.h"
#include "support/RawParticipant.h"

namespace pelorix::sdk {
namespace {

using platform::webrtc::RTCRtpEncodingParameters;
using platform::webrtc::RTCRtpParameters;

// A rid of std::nullopt gives an encoding with no layer name, which the single-encoding cases
// below need.
RTCRtpEncodingParameters encoding(std::optional<std::string> rid, bool active) {
    RTCRtpEncodingParameters e;
    e.rid = std::move(rid);
    e.isActive = active;
    return e;
}

// The cast lets a case pass a number that is not one of the named qualities, such as the 7 used
// below to see that such an entry is skipped.
SubscribedQuality quality(int q, bool enabled) {
    SubscribedQuality s;
    s.set_quality(static_cast<pelorix::VideoQuality>(q));
    s.set_enabled(enabled);
    return s;
}

// One call of applySubscribedQualities and all it must leave behind. activeAfter goes by index
// with encodings, so both lists need the same length. lines must match the log output exactly, in
// order, with nothing extra.
struct QualityCase {
    std::string name;
    std::vector<RTCRtpEncodingParameters> encodings;
    std::vector<SubscribedQuality> update;
    std::vector<bool> activeAfter;
    bool written;
    std::vector<std::string> lines;
};

class SubscribedQualities : public ::testing::TestWithParam<QualityCase> {};

// The encodings are copied into fresh parameters, because the call changes isActive in place and
// several cases share the same qhf list. The return value tells the caller whether the parameters
// need to be written back to the sender, so a case with no changed flag expects false.
TEST_P(SubscribedQualities, SwitchMatchingLayersAndAnswerWhetherToWrite) {
    const auto& c = GetParam();
    RTCRtpParameters parameters;
    parameters.encodings = c.encodings;
    std::vector<std::string> lines;
    bool written = LocalTrackPublication::applySubscribedQualities(parameters, c.update,
                                                                   [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(written, c.written);
    // Stops here on a length mismatch, since the loop below would otherwise index past the end of
    // the encodings.
    ASSERT_EQ(parameters.encodings.size(), c.activeAfter.size());
    for (size_t i = 0; i < c.activeAfter.size(); ++i) EXPECT_EQ(parameters.encodings[i].isActive, c.activeAfter[i]) << i;
    EXPECT_EQ(lines, c.lines);
}

// Three layers, all active, so that a disabled quality shows as a change. The cases pair q with
// LOW, h with MEDIUM and f with HIGH: in the first one MEDIUM and HIGH are off, which leaves
// {true, false, false}.
const auto qhf = std::vector<RTCRtpEncodingParameters>{encoding("q", true), encoding("h", true), encoding("f", true)};

// With named layers each entry looks for its own layer: HIGH finds no f among {q, h}, so nothing
// is written. A single encoding without a rid has nothing to match and takes the first entry
// alone: {HIGH off, LOW on} switches it off and logs "high", and the later LOW does not switch it
// back on. Entries that are skipped, or equal to the flag, log no line.
INSTANTIATE_TEST_SUITE_P(
    LocalTrackPublication, SubscribedQualities,
    ::testing::Values(
        QualityCase{"LowOnlySwitchesTheOtherTwoOff",
                    qhf,
                    {quality(pelorix::LOW, true), quality(pelorix::MEDIUM, false), quality(pelorix::HIGH, false)},
                    {true, false, false},
                    true,
                    {"setting layer medium to false", "setting layer high to false"}},
        QualityCase{"AnUpdateEqualToTheFlagsWritesNothing",
                    qhf,
                    {quality(pelorix::LOW, true), quality(pelorix::MEDIUM, true), quality(pelorix::HIGH, true)},
                    {true, true, true},
                    false,
                    {}},
        QualityCase{"OffAndUnknownQualitiesAreSkipped",
                    qhf,
                    {quality(pelorix::OFF, false), quality(7, false), quality(pelorix::HIGH, false)},
                    {true, true, false},
                    true,
                    {"setting layer high to false"}},
        QualityCase{"AnEmptyListChangesNothing", qhf, {}, {true, true, true}, false, {}},
        QualityCase{"AQualityWithoutItsLayerIsSkipped",
                    {encoding("q", true), encoding("h", true)},
                    {quality(pelorix::HIGH, false)},
                    {true, true},
                    false,
                    {}},
        QualityCase{"OneEncodingWithoutRidFollowsTheFirstEntry",
                    {encoding(std::nullopt, true)},
                    {quality(pelorix::HIGH, false), quality(pelorix::LOW, true)},
                    {false},
                    true,
                    {"setting layer high to false"}},
        QualityCase{"OneEncodingAlreadyAsTheFirstEntryWritesNothing",
                    {encoding(std::nullopt, false)},
                    {quality(pelorix::MEDIUM, false)},
                    {false},
                    false,
                    {}}),
    [](const ::testing::TestParamInfo<QualityCase>& info) { return info.param.name; });

// --- Mute signal ----------------------------------------------------------------------------------

class MuteRecorder : public ParticipantDelegate {
public:
    // Keeps the muted values in the order they are heard. The tests wait for the log to reach a
    // given size before they read it, so they do not rely on the notice arriving before the
    // promise of mute() settles.
    void participantPublicationDidUpdateMuted(Participant&, const std::shared_ptr<TrackPublication>&, bool muted) override {
        log.record(muted);
    }
    std::vector<bool> snapshot() const { return log.events(); }
    pelorix::testing::EventLog<bool> log;
};

// Files a microphone publication of the track on the participant, as a finished publish does.
std::shared_ptr<LocalTrackPublication> publishMicrophone(const std::shared_ptr<LocalParticipant>& local,
                                                         const std::shared_ptr<LocalAudioTrack>& track) {
    TrackInfo info;
    info.set_sid("TR_mic");
    info.set_type(pelorix::AUDIO);
    info.set_source(pelorix::MICROPHONE);
    auto publication = LocalTrackPublication::make(info, track, local);
    // The publication has to be filed on the participant as well as made for it, since re-sending
    // mute signals is asked of the participant and not of the publication.
    local->addTrack(publication);
    return publication;
}

// Follows the pending flag through four steps: clear after the publish, set by a mute whose signal
// fails, kept by a failed re-send, and kept by an unmute that has no signal of its own.
TEST(LocalTrackPublicationMuteSignal, ASignalThatCannotBeSentStaysPendingWhileTheObserversStillHearTheChange) {
    // Has to be in place before the mute, or the failure line would be missed.
    testing::LogCapture logs;
    auto room = Room::make(nullptr);  // never connected: the signalling client refuses every request
    auto local = LocalParticipant::make("PA_local", "alice", "alice", room);
    auto recorder = std::make_shared<MuteRecorder>();
    local->add(recorder);
    auto track = LocalAudioTrack::createTrack("microphone");
    auto publication = publishMicrophone(local, track);
    EXPECT_FALSE(publication->muteSignalPending());

    // wait() throws on a rejected promise, so this also shows that a signal that fails to go out
    // does not fail the mute itself.
    publication->mute().wait(10);
    // The size must be exactly 1: one mute may tell the observers once, and a doubled notice would
    // leave the condition unmet.
    ASSERT_TRUE(
        recorder->log.waitUntil([](const std::vector<bool>& e) { return e.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(recorder->snapshot(), std::vector<bool>{true});
    EXPECT_TRUE(track->muted());
    // Not sent, and known not to be: a later entry to connected sends it again.
    EXPECT_TRUE(publication->muteSignalPending());
    EXPECT_TRUE(logs.contains("Failed to send mute signal"));

    // While it cannot be sent, a re-send keeps it pending and fails.
    EXPECT_ANY_THROW(local->resendMuteSignals().wait(10));
    EXPECT_TRUE(publication->muteSignalPending());

    // A mute change without a signal to send leaves the pending state alone.
    TrackInternals::set(*track, false, true, false);
    // The unmute reaches the observers as a second event, although no signal goes with it.
    ASSERT_TRUE(
        recorder->log.waitUntil([](const std::vector<bool>& e) { return e.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(publication->muteSignalPending());
}

// The counterpart of the test above: the same mute on the same unconnected room, but with leaving
// begun first. The track is muted and the observers hear it as before; only the signal is treated
// differently.
TEST(LocalTrackPublicationMuteSignal, OnceTheRoomIsLeavingNoSignalIsStartedAndNothingIsReportedAsAFault) {
    testing::LogCapture logs;
    auto room = Room::make(nullptr);
    auto local = LocalParticipant::make("PA_local", "alice", "alice", room);
    auto recorder = std::make_shared<MuteRecorder>();
    local->add(recorder);
    auto track = LocalAudioTrack::createTrack("microphone");
    auto publication = publishMicrophone(local, track);

    // Must come before the mute, because the mute looks at this state when it decides whether to
    // start a signal.
    RoomInternals::engine(*room)->beginLeaving();  // the user's disconnect has begun
    publication->mute().wait(10);
    ASSERT_TRUE(
        recorder->log.waitUntil([](const std::vector<bool>& e) { return e.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(track->muted());
    // Skipped, not failed: nothing pending to re-send and no warning, only a debug line.
    EXPECT_FALSE(publication->muteSignalPending());
    EXPECT_FALSE(logs.contains("Failed to send mute signal"));
    // Stays false when no such line is found, so the final check covers both that the line was
    // written and that its level is debug.
    bool skippedAtDebug = false;
    for (const auto& r : logs.records()) {
        // The capture also holds records of the WebRTC library, whose levels say nothing about how
        // the mute was handled.
        if (r.source == "libwebrtc") continue;
        EXPECT_LT(r.level, platform::logging::Level::warning) << r.message;
        if (r.message.find("not sending the mute signal") != std::string::npos) {
            skippedAtDebug = r.level == platform::logging::Level::debug;
        }
    }
    EXPECT_TRUE(skippedAtDebug);
}

// --- A user's switch against a suspend and resume --------------------------------------------------

struct SwitchCase {
    const char* name;
    // Set up again at the start of each round, since the round before ends in the state the user
    // chose.
    bool mutedBefore;
    bool userMutes;  // else the user unmutes
};

// The unmute of a live track asks for the state the track already has. It is a case of its own
// because such a switch must still hold when it lands between the suspend and the resume.
class SwitchDuringSuspension : public ::testing::TestWithParam<SwitchCase> {};

INSTANTIATE_TEST_SUITE_P(LocalTrackPublication, SwitchDuringSuspension,
                         ::testing::Values(SwitchCase{"MuteOfALiveTrack", false, true},
                                           SwitchCase{"UnmuteOfALiveTrack", false, false},
                                           SwitchCase{"UnmuteOfAMutedTrack", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The application goes to the background and comes back (suspend(), then resume(), on one thread)
// while the user switches the track on another, both let go at once, many times: whichever comes
// first, the track ends as the user switched it.
TEST_P(SwitchDuringSuspension, TheTrackEndsAsTheUserSwitchedIt) {
    const auto& c = GetParam();
    auto room = Room::make(nullptr);
    RoomInternals::engine(*room)->beginLeaving();  // no mute signal to send
    auto local = LocalParticipant::make("PA_local", "alice", "alice", room);
    auto track = LocalAudioTrack::createTrack("microphone");
    auto publication = publishMicrophone(local, track);
    // A fixed seed gives the same run of delays each time; how the two threads interleave still
    // varies, hence the many rounds.
    std::mt19937 random(7);
    constexpr int kRounds = 400;
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        (c.mutedBefore ? publication->mute() : publication->unmute()).wait(10);
        // Without the right starting state the round would prove nothing, so the test stops
        // instead of counting it as wrong.
        ASSERT_EQ(track->muted(), c.mutedBefore);
        // The user's switch lands anywhere from before the suspend to after the resume.
        const int lead = static_cast<int>(random() % 64);
        // Neither thread gets past the latch until both have arrived, so the start of the thread
        // does not give one side a head start. A latch cannot be used twice, so each round makes
        // its own.
        std::latch go(2);
        // Placeholders that the app thread overwrites. They may be read only after the join.
        Promise<void> suspended = Promise<void>::fulfilled(), resumed = Promise<void>::fulfilled();
        // The lambda holds references to locals of this round, so the thread has to be joined
        // before the round ends.
        std::thread app([&] {
            go.arrive_and_wait();
            // resume() is called without waiting for the suspend to finish, so the user's switch
            // can also land while both are still under way.
            suspended = publication->suspend();
            resumed = publication->resume();
        });
        go.arrive_and_wait();
        // A delay of 0 to 63 empty turns. The volatile counter keeps the compiler from removing
        // the loop.
        for (volatile int spin = 0; spin < lead; spin = spin + 1) {
        }
        auto switched = c.userMutes ? publication->mute() : publication->unmute();
        // The join makes the app thread's writes to suspended and resumed visible here; reading
        // them earlier would be a data race.
        app.join();
        // All three changes must have settled before the state is judged. One that is rejected
        // throws here and fails the test.
        for (auto* change : {&suspended, &resumed, &switched}) change->wait(10);
        // A publication left suspended counts as wrong too, even if its muted state is right.
        // Counting instead of failing at once lets the message give the share of bad rounds.
        if (track->muted() != c.userMutes || publication->suspended()) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << kRounds << " rounds, the track did not end as the user switched it";
}

}  // namespace
}  // namespace pelorix::sdk
