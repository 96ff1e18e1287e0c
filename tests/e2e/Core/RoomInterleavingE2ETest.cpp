// A room's life as random sequences of what its host and the server do to it, over the development
// server: connects and disconnects (awaited or not), publishes, unpublishes (also at once after the
// publish), mutes and unmutes, camera switches (quick runs of them, or one the server's drop or
// rejoin request follows at once), the server dropping the socket or asking for a full rejoin (also a
// second one as soon as the first is back, or a drop of the socket once the rejoin is back), a calm
// of several ping periods after a resume, the server's leave, and a second session of the same
// identity taking the room's place. The host's steps come back to back with the server's, so many
// of them land while a full reconnect is under way. Whatever the order, every call settles, each
// participant is announced at most once and leaves at most once (never a join after its leave) and
// every participant announced is heard leaving by the rooms' last disconnects, a
// connected room publishes what the server lists for it (the same tracks, muted alike), the room
// is empty after its last disconnect and connects again, and no arriving track misses its
// publication. A resume keeps the participant's sid, and the resumed session keeps alive. The last
// camera switch answered holds at the room and at the other participant, and a camera left on
// brings that participant new frames.
//
// PELORIX_INTERLEAVING_SEEDS sets the number of seeds (default 8), PELORIX_INTERLEAVING_FIRST_SEED
// the first one (default 1); a failure names its seed and the steps it ran, and with
// PELORIX_INTERLEAVING_LOGS set to a directory leaves the room's log there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Core/RoomInternals.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Protocols/RoomDelegate.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Track/Local/LocalAudioTrack.h"
#include "platform/dispatch/DispatchQueue.h"
#include "devserver/DevServer.h"
#include "devserver/RoomRegistry.h"
#include "devserver/ServerHooks.h"
#include "devserver/SignalSession.h"
#include "support/DevServerTest.h"
#include "support/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/SeedSettings.h"
#include "support/RecordingRoomDelegate.h"
#include "support/VideoViewer.h"

namespace pelorix::sdk {
namespace {

using testing::envNumber;
using testing::waitUntil;

constexpr double kWait = 20.0;
// Long enough for a reconnect that runs all its attempts.
constexpr double kSettleWait = 90.0;


// Each remote participant object the room announced or let go, with what it heard of it.
class ParticipantLedger final : public RoomDelegate {
public:
    void roomParticipantDidJoin(Room&, const std::shared_ptr<RemoteParticipant>& p) override { note(p, true); }
    void roomParticipantDidLeave(Room&, const std::shared_ptr<RemoteParticipant>& p) override { note(p, false); }

    // The broken promises, one line each (empty when every participant kept them).
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [pointer, entry] : entries_) {
            const auto who = entry.participant->identity() + " (" + entry.participant->sid() + ")";
            if (entry.joins > 1) out.push_back(who + " joined " + std::to_string(entry.joins) + " times");
            if (entry.leaves > 1) out.push_back(who + " left " + std::to_string(entry.leaves) + " times");
            if (entry.joinAfterLeave) out.push_back(who + " joined after it left");
        }
        return out;
    }

    // The participants announced joining and never heard leaving, one line each.
    std::vector<std::string> neverLeft() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [pointer, entry] : entries_) {
            if (entry.joins > 0 && entry.leaves == 0) {
                out.push_back(entry.participant->identity() + " (" + entry.participant->sid() + ") never left");
            }
        }
        return out;
    }

private:
    struct Entry {
        std::shared_ptr<RemoteParticipant> participant;  // kept, so no other participant takes its address
        int joins = 0;
        int leaves = 0;
        bool joinAfterLeave = false;
    };
    void note(const std::shared_ptr<RemoteParticipant>& p, bool join) {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[p.get()];
        entry.participant = p;
        if (join) {
            if (entry.leaves > 0) entry.joinAfterLeave = true;
            ++entry.joins;
        } else {
            ++entry.leaves;
        }
    }
    mutable std::mutex mutex_;
    std::map<const RemoteParticipant*, Entry> entries_;
};

// An outage: while on, every resume is refused after a wait, so the room's reconnect ends in a full
// rejoin; and the next add-track asked to be is left unanswered.
class OutageHooks final : public devserver::ServerHooks {
public:
    devserver::UpgradeDecision onUpgrade(const devserver::UpgradeRequest& request) override {
        devserver::UpgradeDecision decision;
        const bool resume = std::find(request.query.begin(), request.query.end(),
                                      std::pair<std::string, std::string>("reconnect", "1")) != request.query.end();
        if (resume && outage.load()) {
            decision.delaySeconds = 2.5;
            decision.refuseStatus = 503;
        }
        return decision;
    }
    bool onRequest(const std::shared_ptr<devserver::SignalSession>&, const SignalRequest& request) override {
        if (request.message_case() != SignalRequest::kAddTrack || !swallowNextAddTrack.exchange(false)) return false;
        swallowed = true;
        return true;
    }
    std::atomic<bool> outage{false};
    std::atomic<bool> swallowNextAddTrack{false};
    std::atomic<bool> swallowed{false};
};

struct Subject {
    std::shared_ptr<ParticipantLedger> ledger = std::make_shared<ParticipantLedger>();
    std::shared_ptr<Room> room = Room::make(nullptr, testing::defaultLoopbackConnectOptions());
    Subject() { room->add(ledger); }
};

class RoomInterleavingE2ETest : public ::pelorix::testing::DevServerTest {
protected:
    // Short keep-alive periods, so that a calm of several of them fits in a step.
    static constexpr int32_t kPingInterval = 1;
    devserver::DevServerSettings serverSettings() const override {
        auto settings = DevServerTest::serverSettings();
        settings.pingInterval = kPingInterval;
        settings.pingTimeout = 5;
        return settings;
    }
    std::shared_ptr<devserver::ServerHooks> serverHooks() const override { return hooks; }
    std::shared_ptr<OutageHooks> hooks = std::make_shared<OutageHooks>();

    // A call made during the sequence, and whether it is still pending.
    struct Call {
        std::string what;
        std::function<bool()> pending;
    };

    template <class T>
    void track(const std::string& what, const Promise<T>& promise) {
        calls.push_back(Call{what, [promise] { return promise.isPending(); }});
    }

    // A connect, tracked; awaited (its failure is one outcome among others) when asked.
    void startConnect(const std::string& step, const std::shared_ptr<Room>& room, const std::string& token,
                      bool awaited) {
        auto p = room->connect(url(), token);
        track(step, p);
        if (!awaited) return;
        try {
            p.wait(kWait);
        } catch (...) {
        }
    }

    // The room's session at the server, unless the server has ended it or told it to leave (the
    // room may not have heard that yet: it is on its way out all the same).
    std::shared_ptr<devserver::SignalSession> liveSessionOf(const std::shared_ptr<Room>& room) {
        auto local = room->localParticipant();
        if (!local) return nullptr;
        for (const auto& session : server->sessions()) {
            if (session->hasEnded() || session->info().participantSid != local->sid()) continue;
            if (std::find(ending.begin(), ending.end(), session) != ending.end()) continue;
            return session;
        }
        return nullptr;
    }
    // The server drops the session's socket, or asks it to leave (to join again when `rejoin`).
    void drop(const std::shared_ptr<devserver::SignalSession>& session) {
        ending.push_back(session);
        session->drop();
    }
    void askToLeave(const std::shared_ptr<devserver::SignalSession>& session, bool rejoin) {
        ending.push_back(session);
        if (rejoin) {
            session->sendLeave(true);
            session->close(1000, "leave");
        } else {
            session->sendLeave(false, pelorix::PARTICIPANT_REMOVED);
        }
    }

    // What the server lists of the room's local participant, and what the room publishes: one
    // "<track sid>:<muted>" per track, sorted. Empty strings when the room has no live session.
    std::pair<std::string, std::string> publications(const std::shared_ptr<Room>& room, const std::string& roomName) {
        auto local = room->localParticipant();
        if (!local || !room->connectionState().isConnected() || !liveSessionOf(room)) return {};
        std::set<std::string> atServer, atRoom;
        if (auto info = server->rooms().participant(roomName, local->sid())) {
            for (const auto& track : info->tracks()) atServer.insert(track.sid() + ":" + (track.muted() ? "muted" : "on"));
        }
        for (const auto& [sid, publication] : local->tracks()) {
            atRoom.insert(sid + ":" + (publication->muted() ? "muted" : "on"));
        }
        auto join = [](const std::set<std::string>& items) {
            std::string text = "[";
            for (const auto& item : items) text += (text.size() > 1 ? " " : "") + item;
            return text + "]";
        };
        return {join(atServer), join(atRoom)};
    }

    void runSeed(uint32_t seed);

    std::vector<Call> calls;
    std::vector<std::shared_ptr<devserver::SignalSession>> ending;
};

void RoomInterleavingE2ETest::runSeed(uint32_t seed) {
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    const std::string roomName = "mix" + std::to_string(seed);
    const std::string aliceToken = server->tokens().issue("alice", "alice", roomName);
    testing::LogCapture logs(LogLevel::debug);
    calls.clear();
    ending.clear();
    std::vector<std::string> steps;
    // A seed that failed names its steps (also when it failed before the trail below is in force),
    // and keeps the room's log in PELORIX_INTERLEAVING_LOGS (a directory) when that is set.
    const int partsBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    struct TrailOnFailure {
        std::function<void()> action;
        ~TrailOnFailure() { action(); }
    } trailOnFailure{[&, seed] {
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == partsBefore) return;
        std::string text = "seed " + std::to_string(seed) + " ran:";
        for (const auto& s : steps) text += "\n  " + s;
        std::cout << text << "\n";
        if (const char* directory = std::getenv("PELORIX_INTERLEAVING_LOGS")) {
            std::ofstream out(std::string(directory) + "/seed-" + std::to_string(seed) + ".log");
            for (const auto& message : logs.messages()) out << message << "\n";
        }
    }};

    Subject alice, bob, second;
    // Bob stays in the call and publishes, so alice always has someone to meet and a track to take.
    bob.room->connect(url(), server->tokens().issue("bob", "bob", roomName)).wait(kWait);
    ASSERT_TRUE(bob.room->localParticipant()->publishAudioTrack(LocalAudioTrack::createTrack("microphone")).wait(kWait));

    // Every publication alice's host was handed, with the participant that published it: the host
    // acts on them later, also on those of a local participant that a full reconnect replaced.
    // (Shared with the continuations, which may run after the seed's end.)
    // The host keeps them: it may act through them long after a full reconnect replaced them.
    struct Published {
        std::mutex mutex;
        std::vector<std::pair<std::shared_ptr<LocalParticipant>, std::shared_ptr<LocalTrackPublication>>> list;
    };
    auto held = std::make_shared<Published>();
    auto remember = [held](const std::shared_ptr<LocalParticipant>& local,
                           Promise<std::shared_ptr<LocalTrackPublication>> p) {
        p.then(platform::dispatch::DispatchQueue::main(),
               [held, local](const std::shared_ptr<LocalTrackPublication>& publication) {
                   std::lock_guard lock(held->mutex);
                   if (publication) held->list.emplace_back(local, publication);
               });
    };
    // A publication alice's host holds, through her local participant of the moment or the one it
    // was handed with (which a full reconnect may have replaced).
    auto pickPublication = [&]() -> std::pair<std::shared_ptr<LocalParticipant>, std::shared_ptr<LocalTrackPublication>> {
        std::lock_guard lock(held->mutex);
        if (held->list.empty()) return {};
        auto [local, publication] = held->list[random() % held->list.size()];
        auto current = alice.room->localParticipant();
        if (current && chance(50)) local = current;
        return {local, publication};
    };
    // What the host asked of each track, in order, with the promise it got: at the end, the last
    // answer about a track agrees with what the room has of it, unless the session ended since.
    struct Asked {
        std::shared_ptr<Track> track;
        enum Kind { publish, unpublish, mute, unmute } kind;
        int step;
        std::function<int()> outcome;  // 0 pending, 1 fulfilled, -1 rejected
    };
    std::vector<Asked> asked;
    auto note = [&](const std::shared_ptr<Track>& t, Asked::Kind kind, const auto& promise) {
        if (!t) return;
        asked.push_back(Asked{t, kind, static_cast<int>(steps.size()), [promise] {
                                  return promise.isPending() ? 0 : promise.isFulfilled() ? 1 : -1;
                              }});
    };
    int lastSessionEnd = -1;  // the step of the last disconnect, server leave, second session or connect
    // Each switch of alice's camera the host asked for, in order, with its promise.
    struct CameraAsk {
        bool on;
        int step;
        Promise<std::shared_ptr<LocalTrackPublication>> promise;
    };
    std::vector<CameraAsk> cameraAsks;
    // Switches alice's camera on or off through her local participant of the moment or one a full
    // reconnect may have replaced; the step's text says which.
    auto switchCamera = [&](bool on, std::string& step) -> std::optional<Promise<std::shared_ptr<LocalTrackPublication>>> {
        std::shared_ptr<LocalParticipant> local = alice.room->localParticipant();
        if (chance(30)) {
            std::lock_guard lock(held->mutex);
            if (!held->list.empty()) local = held->list[random() % held->list.size()].first;
        }
        step += std::string(step.empty() ? "" : ", ") + "camera " + (on ? "on" : "off");
        if (!local) {
            step += " (no local participant)";
            return std::nullopt;
        }
        if (local != alice.room->localParticipant()) step += " through a replaced participant";
        auto p = local->setCamera(on);
        track(step, p);
        cameraAsks.push_back(CameraAsk{on, static_cast<int>(steps.size()), p});
        return p;
    };

    enum Op {
        connect,
        disconnect,
        publish,
        dropSocket,
        fullRejoin,
        serverLeave,
        secondSession,
        settle,
        unpublish,
        mute,
        unmute,
        publishThenUnpublish,
        secondFullRejoin,
        publishTwice,
        publishThenDrop,
        dropAfterFullRejoin,
        calmAfterResume,
        publishOnHeldParticipant,
        longOutage,
        secondSessionDrop,
        cameraSwitches,
        cameraThenLeave,
        opCount
    };
    // Whether alice's room is connected once every call made so far has settled and the room is
    // connected or disconnected with nothing under way (bounded): a step that judges what one
    // reconnect does starts from a quiet room.
    auto quietAndConnected = [&] {
        (void)waitUntil([&] {
            for (const auto& call : calls) {
                if (call.pending()) return false;
            }
            auto state = alice.room->connectionState();
            return (state.isConnected() && liveSessionOf(alice.room) != nullptr) ||
                   (state.isDisconnected() && !RoomInternals::engine(*alice.room)->connectUnderWay());
        }, kSettleWait);
        return alice.room->connectionState().isConnected() && liveSessionOf(alice.room) != nullptr;
    };
    // The server drops the socket of alice's live session: her room resumes it, keeping her sid, and
    // the resumed session is handed back (null, with a failure, when it did not come back so). A
    // second session of alice that took her place just before is told to her room as it resumes
    // (it missed the server's leave): her room ends, which is no failure (null, no resumed session).
    auto replaced = [&] { return alice.room->connectionState().id() == "disconnected(duplicateIdentity)"; };
    auto dropAndResume = [&](const std::string& step) -> std::shared_ptr<devserver::SignalSession> {
        auto session = liveSessionOf(alice.room);
        const auto local = alice.room->localParticipant();
        if (!session || !local) return nullptr;
        const std::string sid = local->sid();
        drop(session);
        std::shared_ptr<devserver::SignalSession> resumed;
        const bool back = waitUntil([&] {
            if (replaced()) return true;
            auto now = alice.room->localParticipant();
            resumed = alice.room->connectionState().isConnected() && now ? liveSessionOf(alice.room) : nullptr;
            return resumed && resumed != session;
        }, kSettleWait);
        if (replaced()) return nullptr;
        EXPECT_TRUE(back) << "seed " << seed << ", " << step << ": the room did not come back";
        if (!back) return nullptr;
        EXPECT_EQ(alice.room->localParticipant()->sid(), sid) << "seed " << seed << ", " << step << ": the sid changed";
        EXPECT_EQ(RoomInternals::engine(*alice.room)->state().get(&Engine::State::reconnectMode), ReconnectMode::quick)
            << "seed " << seed << ", " << step << ": the drop was not resumed";
        return resumed;
    };
    const int stepCount = 8 + static_cast<int>(random() % 5);
    for (int i = 0; i < stepCount; ++i) {
        auto op = static_cast<Op>(random() % opCount);
        const bool awaited = chance(50);
        // An outage lasts over 15 s: a few seeds have one.
        if (op == longOutage && !chance(35)) op = settle;
        if (op == connect || op == disconnect || op == serverLeave || op == secondSession) {
            lastSessionEnd = static_cast<int>(steps.size());
        }
        std::string step;
        switch (op) {
            case publishOnHeldParticipant: {
                // Through a local participant the host was handed, which a full reconnect may have replaced.
                std::shared_ptr<LocalParticipant> local;
                {
                    std::lock_guard lock(held->mutex);
                    if (!held->list.empty()) local = held->list[random() % held->list.size()].first;
                }
                if (!local) local = alice.room->localParticipant();
                const bool old = local && local != alice.room->localParticipant();
                step = std::string("publish on ") + (old ? "a replaced" : "the") + " local participant";
                if (!local) {
                    step = "publish on a held participant (none)";
                    break;
                }
                auto microphone = LocalAudioTrack::createTrack("microphone");
                auto p = local->publishAudioTrack(microphone);
                track(step, p);
                remember(local, p);
                note(microphone, Asked::publish, p);
                break;
            }
            case longOutage: {
                // A publish waits for its add-track answer while the connection is lost for longer
                // than that wait; every resume fails, and a full rejoin ends it.
                auto local = alice.room->localParticipant();
                auto session = liveSessionOf(alice.room);
                if (!local || !session) {
                    step = "long outage (no session)";
                    break;
                }
                step = "publish, then a long outage";
                hooks->swallowed = false;
                hooks->swallowNextAddTrack = true;
                auto microphone = LocalAudioTrack::createTrack("microphone");
                auto p = local->publishAudioTrack(microphone);
                track(step, p);
                remember(local, p);
                note(microphone, Asked::publish, p);
                (void)waitUntil([&] { return hooks->swallowed.load(); }, 5.0);
                hooks->outage = true;
                drop(session);
                if (!waitUntil([&] { return alice.room->localParticipant() != local && liveSessionOf(alice.room); },
                               kSettleWait)) {
                    step += " (not back)";
                }
                hooks->outage = false;
                hooks->swallowNextAddTrack = false;
                break;
            }
            case connect:
                step = std::string("connect") + (awaited ? " (awaited)" : "");
                startConnect(step, alice.room, aliceToken, awaited);
                break;
            case disconnect: {
                step = std::string("disconnect") + (awaited ? " (awaited)" : "");
                auto p = alice.room->disconnect();
                track(step, p);
                if (awaited) p.wait(kSettleWait);
                break;
            }
            case publish: {
                auto local = alice.room->localParticipant();
                if (!local) {
                    step = "publish (no local participant)";
                    break;
                }
                step = "publish";
                auto microphone = LocalAudioTrack::createTrack("microphone");
                auto p = local->publishAudioTrack(microphone);
                track(step, p);
                remember(local, p);
                note(microphone, Asked::publish, p);
                break;
            }
            case publishThenUnpublish: {
                auto local = alice.room->localParticipant();
                if (!local) {
                    step = "publish then unpublish (no local participant)";
                    break;
                }
                step = "publish then unpublish at once";
                auto microphone = LocalAudioTrack::createTrack("microphone");
                auto p = local->publishAudioTrack(microphone);
                track(step, p);
                note(microphone, Asked::publish, p);
                auto unpublished = p.then(platform::dispatch::DispatchQueue::main(),
                                          [local](const std::shared_ptr<LocalTrackPublication>& publication) {
                                              return local->unpublish(publication, true);
                                          });
                track(step + " (its unpublish)", unpublished);
                note(microphone, Asked::unpublish, unpublished);
                break;
            }
            case publishTwice: {
                // The second publish of the track joins the first (and is made anew if that one fails).
                auto local = alice.room->localParticipant();
                if (!local) {
                    step = "publish one track twice (no local participant)";
                    break;
                }
                step = "publish one track twice at once";
                auto microphone = LocalAudioTrack::createTrack("microphone");
                auto first = local->publishAudioTrack(microphone);
                auto again = local->publishAudioTrack(microphone);
                track(step, first);
                track(step + " (the second)", again);
                remember(local, first);
                remember(local, again);
                note(microphone, Asked::publish, first);
                note(microphone, Asked::publish, again);
                break;
            }
            case publishThenDrop: {
                // The add-track is on its way when the connection is lost: the resume asks again.
                auto local = alice.room->localParticipant();
                auto session = liveSessionOf(alice.room);
                if (!local || !session) {
                    step = "publish, then the server drops the socket (no session)";
                    break;
                }
                step = "publish, then the server drops the socket at once";
                auto microphone = LocalAudioTrack::createTrack("microphone");
                auto p = local->publishAudioTrack(microphone);
                track(step, p);
                remember(local, p);
                note(microphone, Asked::publish, p);
                drop(session);
                break;
            }
            case dropAfterFullRejoin: {
                // A full rejoin, then, once it is back, a drop of its socket: resumed, not rejoined.
                step = "server asks for a full rejoin, then drops the socket";
                if (!quietAndConnected()) {
                    step += " (not connected)";
                    break;
                }
                auto session = liveSessionOf(alice.room);
                const auto before = alice.room->localParticipant();
                askToLeave(session, true);
                const bool back = waitUntil([&] {
                    auto local = alice.room->localParticipant();
                    return local && local != before && alice.room->connectionState().isConnected() &&
                           liveSessionOf(alice.room) != nullptr;
                }, kSettleWait);
                EXPECT_TRUE(back) << "seed " << seed << ", " << step << ": the rejoin did not come back";
                if (back) dropAndResume(step);
                break;
            }
            case calmAfterResume: {
                // A drop, resumed; then a calm of several ping periods, through which the resumed
                // session keeps alive as the first one did: it pings, and stays.
                step = "server drops the socket, then calm";
                if (!quietAndConnected()) {
                    step += " (not connected)";
                    break;
                }
                auto resumed = dropAndResume(step);
                if (!resumed) break;
                auto pings = [&] {
                    size_t n = 0;
                    for (const auto& request : resumed->requests()) n += request.has_ping() ? 1 : 0;
                    return n;
                };
                EXPECT_TRUE(waitUntil([&] { return pings() >= 3; }, kWait))
                    << "seed " << seed << ", " << step << ": " << pings() << " ping(s) after the resume";
                EXPECT_FALSE(resumed->hasEnded()) << "seed " << seed << ", " << step << ": the resumed session ended";
                break;
            }
            case unpublish:
            case mute:
            case unmute: {
                const char* name = op == unpublish ? "unpublish" : op == mute ? "mute" : "unmute";
                auto [local, publication] = pickPublication();
                step = std::string(name) + (publication ? "" : " (nothing published)");
                if (!publication) break;
                if (local != alice.room->localParticipant()) step += " through a replaced participant";
                if (op == unpublish) {
                    auto p = local->unpublish(publication, true);
                    track(step, p);
                    note(publication->track(), Asked::unpublish, p);
                } else {
                    auto p = op == mute ? publication->mute() : publication->unmute();
                    track(step, p);
                    note(publication->track(), op == mute ? Asked::mute : Asked::unmute, p);
                }
                break;
            }
            case secondFullRejoin: {
                // A full rejoin, then another one as soon as the room is connected again.
                auto session = liveSessionOf(alice.room);
                step = std::string("server asks for a full rejoin twice") + (session ? "" : " (no session)");
                if (!session) break;
                askToLeave(session, true);
                const auto before = alice.room->localParticipant();
                std::shared_ptr<devserver::SignalSession> next;
                const bool back = waitUntil([&] {
                    auto local = alice.room->localParticipant();
                    next = local && local != before && alice.room->connectionState().isConnected() ? liveSessionOf(alice.room)
                                                                                                   : nullptr;
                    return next != nullptr;
                }, kWait);
                if (!back) {
                    step += " (not back)";
                    break;
                }
                askToLeave(next, true);
                break;
            }
            case dropSocket:
            case fullRejoin:
            case serverLeave: {
                auto session = liveSessionOf(alice.room);
                const char* name = op == dropSocket ? "server drops the socket"
                                   : op == fullRejoin ? "server asks for a full rejoin"
                                                      : "server leave";
                step = std::string(name) + (session ? "" : " (no session)");
                if (!session) break;
                if (op == dropSocket) {
                    drop(session);
                } else {
                    askToLeave(session, op == fullRejoin);
                }
                break;
            }
            case secondSessionDrop: {
                // The second session's socket goes; it resumes.
                auto session = liveSessionOf(second.room);
                step = std::string("server drops the second session's socket") + (session ? "" : " (no session)");
                if (session) drop(session);
                break;
            }
            case cameraSwitches: {
                // One to three switches back to back, each the other way from the one before.
                bool on = cameraAsks.empty() || !cameraAsks.back().on;
                const int count = 1 + static_cast<int>(random() % 3);
                std::optional<Promise<std::shared_ptr<LocalTrackPublication>>> last;
                for (int k = 0; k < count; ++k, on = !on) last = switchCamera(on, step);
                if (awaited && last) {
                    step += " (awaited)";
                    try {
                        last->wait(kSettleWait);
                    } catch (...) {
                    }
                }
                break;
            }
            case cameraThenLeave: {
                // A switch on its way when the server drops the socket or asks for a full rejoin.
                const bool on = cameraAsks.empty() || !cameraAsks.back().on;
                auto session = liveSessionOf(alice.room);
                (void)switchCamera(on, step);
                if (!session) {
                    step += ", then nothing (no session)";
                    break;
                }
                if (chance(50)) {
                    step += ", then the server drops the socket";
                    drop(session);
                } else {
                    step += ", then the server asks for a full rejoin";
                    askToLeave(session, true);
                }
                break;
            }
            case secondSession:
                step = std::string("second session of alice") + (awaited ? " (awaited)" : "");
                startConnect(step, second.room, aliceToken, awaited);
                break;
            case settle:
            case opCount:
                step = "settle";
                // Until the room is connected or disconnected with nothing under way (bounded).
                (void)waitUntil([&] {
                    auto state = alice.room->connectionState();
                    return state.isConnected() ||
                           (state.isDisconnected() && !RoomInternals::engine(*alice.room)->connectUnderWay());
                }, kSettleWait);
                break;
        }
        steps.push_back(step);
    }
    std::string trail;
    for (const auto& s : steps) trail += "\n  " + s;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", steps:" + trail);

    // Every call settles.
    auto pendingCalls = [&] {
        std::string text;
        for (const auto& call : calls) {
            if (call.pending()) text += (text.empty() ? "" : ", ") + call.what;
        }
        return text;
    };
    EXPECT_TRUE(waitUntil([&] { return pendingCalls().empty(); }, kSettleWait)) << "pending: " << pendingCalls();

    // Once settled, a connected room publishes exactly what the server lists for it.
    (void)waitUntil([&] {
        auto state = alice.room->connectionState();
        return state.isConnected() || (state.isDisconnected() && !RoomInternals::engine(*alice.room)->connectUnderWay());
    }, kSettleWait);
    for (const auto* subject : {&alice, &second}) {
        std::pair<std::string, std::string> lists;
        const bool same = waitUntil([&] {
            lists = publications(subject->room, roomName);
            return lists.first == lists.second;
        }, kWait);
        EXPECT_TRUE(same) << "the server lists " << lists.first << ", the room publishes " << lists.second;
    }

    // Every answer the host got last about a track, since the session it was asked in began, is
    // what the connected room has of it: published (muted or not) or not.
    if (alice.room->connectionState().isConnected()) {
        std::map<Track*, const Asked*> last;
        for (const auto& a : asked) last[a.track.get()] = &a;
        auto disagreements = [&] {
            std::string text;
            auto local = alice.room->localParticipant();
            for (const auto& [pointer, a] : last) {
                const int outcome = a->outcome();
                if (a->step <= lastSessionEnd || outcome == 0 || !local) continue;
                std::shared_ptr<TrackPublication> publication;
                for (const auto& [sid, p] : local->tracks()) {
                    if (p->track() == a->track) publication = p;
                }
                const char* names[] = {"publish", "unpublish", "mute", "unmute"};
                std::string problem;
                if (a->kind == Asked::publish && (outcome == 1) != bool(publication)) {
                    problem = publication ? "rejected, yet published" : "resolved, yet not published";
                } else if (a->kind == Asked::unpublish && outcome == 1 && publication) {
                    problem = "resolved, yet published";
                } else if ((a->kind == Asked::mute || a->kind == Asked::unmute) && outcome == 1 && publication &&
                           publication->muted() != (a->kind == Asked::mute)) {
                    problem = "resolved, yet the publication is the other way";
                }
                if (!problem.empty()) {
                    text += std::string(text.empty() ? "" : "; ") + names[a->kind] + " at step " +
                            std::to_string(a->step + 1) + ": " + problem;
                }
            }
            return text;
        };
        std::string text;
        EXPECT_TRUE(waitUntil([&] { return (text = disagreements()).empty(); }, kWait)) << text;
    }

    // The camera is as the host's last switch of it left it, when that switch was answered in the
    // session the room has now: on, it is published unmuted and bob gets new frames of it; off, it
    // is muted or not published, at alice and at bob.
    if (alice.room->connectionState().isConnected() && !cameraAsks.empty() && cameraAsks.back().step > lastSessionEnd &&
        cameraAsks.back().promise.isFulfilled()) {
        const bool on = cameraAsks.back().on;
        auto aliceSid = [&] {
            auto local = alice.room->localParticipant();
            return local ? local->sid() : std::string();
        };
        testing::VideoViewer atBob{bob.room, "alice", Track::Source::camera, aliceSid};
        auto atAlice = [&] {
            auto local = alice.room->localParticipant();
            auto publication = local ? local->getTrackPublication(Track::Source::camera) : nullptr;
            return !publication ? std::string("none") : publication->muted() ? "muted" : "on";
        };
        if (on) {
            EXPECT_TRUE(waitUntil([&] { return atAlice() == "on" && atBob.publication() && !atBob.muted(); }, kWait))
                << "camera on (step " << cameraAsks.back().step + 1 << "): alice has it " << atAlice() << ", bob "
                << (atBob.publication() ? atBob.muted() ? "muted" : "on" : "none");
            auto mark = atBob.frames();
            EXPECT_TRUE(waitUntil([&] { return atBob.framesSince(mark); }, 10.0))
                << "camera on: bob has no new frames of it; his tracks of it: " << atBob.describe()
                << "; the server forwards him " << forwardedTo(bob.room->localParticipant()->sid());
        } else {
            EXPECT_TRUE(waitUntil([&] { return atAlice() != "on" && (!atBob.publication() || atBob.muted()); }, kWait))
                << "camera off (step " << cameraAsks.back().step + 1 << "): alice has it " << atAlice() << ", bob "
                << (atBob.publication() ? atBob.muted() ? "muted" : "on" : "none");
        }
    }

    // The last disconnect leaves an empty room, which connects again.
    std::exception_ptr disconnectError;
    try {
        second.room->disconnect().wait(kSettleWait);
        alice.room->disconnect().wait(kSettleWait);
    } catch (...) {
        disconnectError = std::current_exception();
    }
    EXPECT_FALSE(disconnectError) << "a disconnect failed";
    auto local = alice.room->localParticipant();
    EXPECT_FALSE(local) << "the room still holds " << local->description();
    EXPECT_TRUE(alice.room->remoteParticipants().empty()) << alice.room->remoteParticipants().size() << " remain";
    std::string connectError;
    try {
        alice.room->connect(url(), aliceToken).wait(kWait);
    } catch (const std::exception& e) {
        connectError = e.what();
    }
    EXPECT_EQ(connectError, "");
    EXPECT_TRUE(alice.room->connectionState().isConnected());
    alice.room->disconnect().wait(kSettleWait);
    bob.room->disconnect().wait(kSettleWait);

    for (auto* subject : {&alice, &bob, &second}) {
        auto violations = subject->ledger->violations();
        EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
        // A host that keeps a list from the joins and leaves it heard ends with it empty.
        std::vector<std::string> remaining;
        EXPECT_TRUE(waitUntil([&] {
            remaining = subject->ledger->neverLeft();
            return remaining.empty();
        }, kWait)) << ::testing::PrintToString(remaining);
    }
    EXPECT_EQ(logs.count("Could not subscribe"), 0u);
}

TEST_F(RoomInterleavingE2ETest, RandomSequencesKeepTheRoomsPromises) {
    const int seeds = envNumber("PELORIX_INTERLEAVING_SEEDS", 8);
    const int first = envNumber("PELORIX_INTERLEAVING_FIRST_SEED", 1);
    int failedSeeds = 0;
    for (int seed = first; seed < first + seeds; ++seed) {
        const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        runSeed(static_cast<uint32_t>(seed));
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore) {
            ++failedSeeds;
            std::cout << "seed " << seed << " failed\n";
        }
    }
    std::cout << seeds << " seeds from " << first << ": " << failedSeeds << " failed\n";
}

}  // namespace
}  // namespace pelorix::sdk
