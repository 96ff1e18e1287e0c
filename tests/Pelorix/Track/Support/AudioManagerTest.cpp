// The audio manager: the session calls it makes as local and remote audio tracks come and go,
// configuration failures, the speaker preference and the host's hooks.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Pelorix.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "Pelorix/Track/Remote/RemoteAudioTrack.h"
#include "Pelorix/Track/Support/AudioManager.h"
#include "platform/webrtc/RTCAudioSession.h"
#include "support/LogCapture.h"

namespace pelorix::sdk {
namespace {

using namespace platform::webrtc;
using Kind = RTCAudioSessionEvent::Kind;

// One configuration as the session recorded it.
struct Applied {
    std::string category;
    std::string mode;
    uint32_t options;
    // Empty when the configuration neither activates nor deactivates the session; true or false
    // when it does.
    std::optional<bool> active;
    // Lets whole lists be compared at once, including their order and the activation flag.
    bool operator==(const Applied&) const = default;
};

// Expected while a local track counts and speaker output is preferred, with or without remote
// tracks.
const Applied playAndRecordVideo{AVAudioSessionCategoryPlayAndRecord, AVAudioSessionModeVideoChat, 36, std::nullopt};
// Expected once speaker output is not preferred; below this is reached with a remote track only.
const Applied playAndRecordVoice{AVAudioSessionCategoryPlayAndRecord, AVAudioSessionModeVoiceChat, 36, std::nullopt};
// Expected when just remote tracks count and speaker output is preferred.
const Applied playbackSpoken{AVAudioSessionCategoryPlayback, AVAudioSessionModeSpokenAudio, 0, std::nullopt};
// Expected when no track counts.
const Applied soloAmbient{AVAudioSessionCategorySoloAmbient, AVAudioSessionModeDefault, 0, std::nullopt};

// Works on a copy, so the shared constants above keep their empty activation flag.
Applied withActive(Applied a, bool active) {
    a.active = active;
    return a;
}

class AudioManagerTest : public ::testing::Test {
protected:
    // The manager and the session are shared by the whole process. Work left over from an earlier
    // test has to finish first, then the counts must be zero, and only then is the session's
    // record reset. A failed check here skips the test body.
    void SetUp() override {
        manager->waitUntilConfigured();
        ASSERT_EQ(manager->localTracksCount(), 0);
        ASSERT_EQ(manager->remoteTracksCount(), 0);
        session.resetForTesting();
    }
    void TearDown() override {
        // Both hooks go first, since they may refer to variables of the test that has just ended.
        // Waiting before the reset keeps a late configuration from landing in the fresh record.
        Pelorix::setOnShouldConfigureAudioSession(nullptr);
        manager->setCustomConfigureAudioSessionFunc(nullptr);
        manager->waitUntilConfigured();
        session.resetForTesting();
    }
    // The configurations applied since the last call; each must sit between a lock and an unlock.
    std::vector<Applied> applied() {
        // Configurations are applied on the manager's queue, so the history is complete only after
        // this wait.
        manager->waitUntilConfigured();
        std::vector<Applied> result;
        const auto history = session.history();
        for (size_t i = 0; i < history.size(); ++i) {
            const auto& e = history[i];
            if (e.kind != Kind::setConfiguration) continue;
            // The immediate neighbours are checked, so a configuration that shares a lock with
            // another one is reported too.
            EXPECT_TRUE(i > 0 && history[i - 1].kind == Kind::lock) << "configured without the lock";
            EXPECT_TRUE(i + 1 < history.size() && history[i + 1].kind == Kind::unlock) << "lock not released";
            result.push_back({e.category, e.mode, e.categoryOptions, e.active});
        }
        // Clearing makes the next call return just what was applied after this one. A call whose
        // result is dropped therefore still has an effect.
        session.clearHistory();
        return result;
    }
    // The track plays from a locally created source, so no connection is needed. It is not counted
    // until it is started.
    std::shared_ptr<RemoteAudioTrack> remoteTrack() {
        return std::make_shared<RemoteAudioTrack>("remote", Track::Source::microphone,
                                                  WebRTCFactory::createAudioTrack(WebRTCFactory::createAudioSource(std::nullopt)));
    }

    const std::shared_ptr<AudioManager>& manager = AudioManager::shared();
    RTCAudioSession& session = RTCAudioSession::sharedInstance();
};

// Walks one session through none, local, both, remote and back to none. Activation is expected on
// leaving none and deactivation on returning to it; the steps between carry no activation flag.
TEST_F(AudioManagerTest, SessionActivatesWithTheFirstTrackReconfiguresAndDeactivatesWithTheLast) {
    auto local = LocalAudioTrack::createTrack("microphone");
    auto remote = remoteTrack();
    EXPECT_TRUE(local->start().wait(5));
    EXPECT_TRUE(applied().empty()) << "starting a local track does not count";

    EXPECT_TRUE(local->onPublish().wait(5));
    // A repeated publish reports false and is not counted twice, so a single configuration follows
    // from both calls.
    EXPECT_FALSE(local->onPublish().wait(5));
    EXPECT_EQ(applied(), (std::vector{withActive(playAndRecordVideo, true)}));
    EXPECT_TRUE(session.isActive());

    EXPECT_TRUE(remote->start().wait(5));
    EXPECT_FALSE(remote->start().wait(5));
    EXPECT_EQ(applied(), (std::vector{playAndRecordVideo})) << "localAndRemote: the same configuration again";
    EXPECT_EQ(manager->localTracksCount(), 1);
    EXPECT_EQ(manager->remoteTracksCount(), 1);

    // With the local track gone the remote one remains, so the session moves to playback but stays
    // active.
    EXPECT_TRUE(local->onUnpublish().wait(5));
    EXPECT_EQ(applied(), (std::vector{playbackSpoken}));

    manager->setPreferSpeakerOutput(false);
    EXPECT_EQ(applied(), (std::vector{playAndRecordVoice}));
    // Puts the preference of the shared manager back to true for the tests that follow; the next
    // line discards the configuration this causes.
    manager->setPreferSpeakerOutput(true);
    applied();

    EXPECT_TRUE(remote->stop().wait(5));
    EXPECT_EQ(applied(), (std::vector{withActive(soloAmbient, false)}));
    EXPECT_FALSE(session.isActive());
}

// A track that is dropped without a stop must still give back its count, or the session would stay
// active for good.
TEST_F(AudioManagerTest, TrackDestroyedWhileCountedIsUncountedAndTheSessionGoesIdle) {
    auto remote = remoteTrack();
    EXPECT_TRUE(remote->start().wait(5));
    EXPECT_EQ(applied(), (std::vector{withActive(playbackSpoken, true)}));
    std::weak_ptr<RemoteAudioTrack> weak = remote;
    // Kept separately because the track is about to go, and its queue is still needed for the wait
    // below.
    const auto queue = remote->queue();
    remote.reset();
    queue->sync([] {});  // the finished chain's last step has let go of the track
    // Fatal, because while something still holds the track its count is not given back and the
    // checks below would mislead.
    ASSERT_TRUE(weak.expired());
    EXPECT_EQ(applied(), (std::vector{withActive(soloAmbient, false)}));
    EXPECT_EQ(manager->remoteTracksCount(), 0);
    EXPECT_FALSE(session.isActive());

    // The same for a published local track. Only the count is checked here, as the remote half has
    // already covered the session.
    auto local = LocalAudioTrack::createTrack("microphone");
    EXPECT_TRUE(local->onPublish().wait(5));
    const auto localQueue = local->queue();
    local.reset();
    localQueue->sync([] {});
    manager->waitUntilConfigured();
    EXPECT_EQ(manager->localTracksCount(), 0);
}

TEST_F(AudioManagerTest, FailedConfigurationIsLoggedReleasesTheLockAndTheNextChangeConfiguresAgain) {
    pelorix::testing::LogCapture logs;
    // Just the next configuration fails; those after it go through again.
    session.failNextConfigurations(1, std::make_exception_ptr(std::runtime_error("session busy")));
    auto remote = remoteTrack();
    // The start still succeeds: a session that cannot be configured is logged and does not fail
    // the track.
    EXPECT_TRUE(remote->start().wait(5));
    manager->waitUntilConfigured();
    EXPECT_TRUE(logs.contains("Failed to configure audio session with error: session busy"));
    EXPECT_FALSE(session.isLocked());
    EXPECT_FALSE(session.isActive());
    EXPECT_EQ(manager->remoteTracksCount(), 1) << "the count keeps its new value";
    const auto history = session.history();
    // The three entries are the lock, the failed configuration and the unlock, so the lock is
    // released on the failure path as well.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_TRUE(history[1].failed);
    // The failed attempt is recorded as a configuration too, and would otherwise show up in the
    // next applied() result.
    session.clearHistory();

    manager->setPreferSpeakerOutput(true);  // the same value still configures again
    // No activation flag is expected, as the track state was remote-only before this change and
    // still is.
    EXPECT_EQ(applied(), (std::vector{playbackSpoken}));
    EXPECT_TRUE(remote->stop().wait(5));
    EXPECT_EQ(applied(), (std::vector{withActive(soloAmbient, false)}));
}

// The state goes from none to none, so the configuration is applied without activating or
// deactivating the session.
TEST_F(AudioManagerTest, SpeakerPreferenceWithNoTracksAppliesSoloAmbientAndLeavesActivation) {
    manager->setPreferSpeakerOutput(true);
    EXPECT_EQ(applied(), (std::vector{soloAmbient}));
}

// With both hooks set, the facade's one wins: the custom hook is not called and the session is not
// configured by default either.
TEST_F(AudioManagerTest, FacadeHookReplacesEverythingAndGetsTrackStatesOnly) {
    std::vector<std::pair<AudioManager::TrackState, AudioManager::TrackState>> calls;
    bool customCalled = false;
    // The first argument is the new state and the second the old one, so a start from idle arrives
    // as remoteOnly, none.
    Pelorix::setOnShouldConfigureAudioSession(
        [&](AudioManager::TrackState n, AudioManager::TrackState o) { calls.emplace_back(n, o); });
    manager->setCustomConfigureAudioSessionFunc([&](const AudioManager::State&, const AudioManager::State&) { customCalled = true; });
    auto remote = remoteTrack();
    remote->start().wait(5);
    remote->stop().wait(5);
    // Besides checking that nothing was configured, this waits for the manager's queue, so calls
    // is complete when it is read below.
    EXPECT_TRUE(applied().empty());
    EXPECT_FALSE(customCalled);
    EXPECT_EQ(calls, (std::vector<std::pair<AudioManager::TrackState, AudioManager::TrackState>>{
                         {AudioManager::TrackState::remoteOnly, AudioManager::TrackState::none},
                         {AudioManager::TrackState::none, AudioManager::TrackState::remoteOnly}}));
}

// Unlike the facade hook, this one receives the counts and the speaker preference, and so can tell
// a preference change from a track change.
TEST_F(AudioManagerTest, CustomHookGetsTheFullStatesAndReplacesTheDefault) {
    std::vector<std::pair<AudioManager::State, AudioManager::State>> calls;
    manager->setCustomConfigureAudioSessionFunc(
        [&](const AudioManager::State& n, const AudioManager::State& o) { calls.emplace_back(n, o); });
    manager->setPreferSpeakerOutput(false);
    // Also leaves the shared preference at true again.
    manager->setPreferSpeakerOutput(true);
    EXPECT_TRUE(applied().empty());
    ASSERT_EQ(calls.size(), 2u);
    // The first call goes from preferring the speaker to not preferring it, which shows the order
    // of new state and old state.
    EXPECT_FALSE(calls[0].first.preferSpeakerOutput);
    EXPECT_TRUE(calls[0].second.preferSpeakerOutput);
}

// A hook runs while the manager is in the middle of a change, so reading or writing the manager
// from it throws a logic error instead of waiting on itself.
TEST_F(AudioManagerTest, HookThatReadsTheManagerFailsAtOnceInsteadOfHanging) {
    pelorix::testing::LogCapture logs;
    std::string caught;
    manager->setCustomConfigureAudioSessionFunc([&](const AudioManager::State&, const AudioManager::State&) {
        // Caught inside the hook so that it can go on to the write below, which shows both kinds
        // of access in one call.
        try {
            (void)manager->localTracksCount();
        } catch (const std::logic_error& e) {
            caught = e.what();
        }
        manager->setPreferSpeakerOutput(false);  // not caught: the manager logs it and carries on
    });
    // Setting the value it already has is enough to call the hook. The checks below read caught
    // without a further wait, so they rely on the hook having run when this returns.
    manager->setPreferSpeakerOutput(true);
    EXPECT_NE(caught.find("must not read or write the audio manager"), std::string::npos) << caught;
    EXPECT_TRUE(logs.contains("Audio session hook failed"));
    manager->setCustomConfigureAudioSessionFunc(nullptr);
    EXPECT_TRUE(manager->preferSpeakerOutput()) << "the hook's write did not happen";
}

// A host thread that reads a count right after a track's publish or start has resolved sees the
// new count, and the hook of that change has run by then, once (on the manager's queue, which the
// host's read may have run itself when no worker had started it).
TEST_F(AudioManagerTest, HostReadingACountRightAfterATrackStartsComesAfterTheHook) {
    // Guards the counter, because the hook may run on another thread than the one reading it.
    std::mutex mutex;
    size_t hookCalls = 0;
    manager->setCustomConfigureAudioSessionFunc([&](const AudioManager::State&, const AudioManager::State&) {
        std::lock_guard lock(mutex);
        ++hookCalls;
    });
    auto hooksRun = [&] {
        std::lock_guard lock(mutex);
        return hookCalls;
    };
    auto local = LocalAudioTrack::createTrack("microphone");
    auto remote = remoteTrack();
    // A step yields -1 when the track call reports no change, which matches none of the expected
    // counts and so fails the check.
    const struct {
        const char* name;
        std::function<int()> changeAndRead;
        int count;
    } steps[] = {
        {"publish local", [&] { return local->onPublish().wait(5) ? manager->localTracksCount() : -1; }, 1},
        {"start remote", [&] { return remote->start().wait(5) ? manager->remoteTracksCount() : -1; }, 1},
        {"unpublish local", [&] { return local->onUnpublish().wait(5) ? manager->localTracksCount() : -1; }, 0},
        {"stop remote", [&] { return remote->stop().wait(5) ? manager->remoteTracksCount() : -1; }, 0},
    };
    size_t changes = 0;
    // The four steps bring both counts back to zero, so the rounds are alike and repeating them
    // gives a wrong order more chances to show. Ten rounds make 40 changes and must give 40 hook
    // calls.
    for (int round = 0; round < 10; ++round) {
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            const int count = step.changeAndRead();
            ++changes;
            ASSERT_EQ(count, step.count) << "round " << round;
            // Read after the count on purpose: a hook still outstanding would leave the total one
            // short, and a hook run twice would put it one over.
            ASSERT_EQ(hooksRun(), changes) << "the read returned before the change's hook ran";
        }
    }
}

// A negative count on either side gives none, even when the other side is positive: -1 local and 1
// remote is not remoteOnly.
TEST(AudioManagerStateTest, TrackStateFollowsTheCounts) {
    const struct {
        int local, remote;
        AudioManager::TrackState state;
    } cases[] = {{1, 0, AudioManager::TrackState::localOnly},      {0, 2, AudioManager::TrackState::remoteOnly},
                 {1, 1, AudioManager::TrackState::localAndRemote}, {0, 0, AudioManager::TrackState::none},
                 {-1, 1, AudioManager::TrackState::none},          {1, -1, AudioManager::TrackState::none}};
    for (const auto& c : cases) {
        AudioManager::State s{c.local, c.remote, true};
        EXPECT_EQ(s.trackState(), c.state) << c.local << "," << c.remote;
    }
    // A default state has no tracks and prefers the speaker, which is also the state the fixture's
    // tests start from.
    EXPECT_EQ(AudioManager::State{}.description(),
              "State(localTracksCount: 0, remoteTracksCount: 0, preferSpeakerOutput: true)");
}

}  // namespace
}  // namespace pelorix::sdk
