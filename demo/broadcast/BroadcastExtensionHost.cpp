/*
 * Ties a local screen share and the extension process that feeds it together in both directions. A
 * press in the broadcast picker reaches the launcher, which starts the process, and the launcher's
 * end callback unpublishes the share. The other way, a room delegate remembers which launch was
 * running at publish time and terminates that launch on mute or unpublish. The two directions do
 * not loop: the launcher records the exit before it calls back, so a terminate set off by that
 * unpublish finds the launch ended and returns false.
 */
#include "demo/broadcast/BroadcastExtensionHost.h"

#include <map>
#include <mutex>

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Publications/LocalTrackPublication.h"
#include "Pelorix/Types/Errors.h"
#include "platform/foundation/Bundle.h"
#include "platform/replaykit/RPSystemBroadcastPickerView.h"

namespace pelorix::demo {

using platform::replaykit::RPSystemBroadcastPickerView;

namespace {

// On the watcher thread of the extension that ended.
void endScreenShare(const std::weak_ptr<sdk::Room>& weakRoom) {
    // Room, participant and publication may each be gone by the time the process ends; then there
    // is no share left to end.
    auto room = weakRoom.lock();
    if (!room) return;
    auto local = room->localParticipant();
    if (!local) return;
    auto publication = std::dynamic_pointer_cast<sdk::LocalTrackPublication>(
        local->getTrackPublication(sdk::Track::Source::screenShareVideo));
    if (!publication) return;
    // The unpublish finishes later and nobody on this thread waits for it, so a failure can only
    // be logged.
    local->unpublish(publication, true).catchError([](std::exception_ptr error) {
        sdk::broadcastLog("ending the screen share failed: " + sdk::errorDescription(error), sdk::LogLevel::error);
    });
}

// Stops the extension that feeds a screen share when that share ends (it also ends on its own
// once the app closes the socket, but not when the share ended before it had connected): notes
// which launch was running when each local screen-share publication was published, and terminates
// that launch when the publication is muted or unpublished. Events arrive on the room's delegate
// queue; a later launch is never stopped for an earlier share.
class ScreenShareWatcher final : public sdk::RoomDelegate {
public:
    // The launcher's end callback owns this watcher, so a strong pointer back would form a cycle
    // and the launcher's destructor, which stops the extension, would not run.
    explicit ScreenShareWatcher(std::weak_ptr<BroadcastExtensionLauncher> launcher) : launcher_(std::move(launcher)) {}

    void roomLocalParticipantDidPublishPublication(sdk::Room&, const std::shared_ptr<sdk::LocalParticipant>&,
                                                   const std::shared_ptr<sdk::LocalTrackPublication>& publication) override {
        if (publication->source() != sdk::Track::Source::screenShareVideo) return;
        auto launcher = launcher_.lock();
        auto launch = launcher ? launcher->runningLaunch() : std::nullopt;
        // With no extension running nothing is recorded, and end() later ignores this sid.
        if (!launch) return;
        std::lock_guard lock(mutex_);
        launches_[publication->sid()] = *launch;
    }
    void roomParticipantPublicationDidUpdateMuted(sdk::Room&, const std::shared_ptr<sdk::Participant>& participant,
                                                  const std::shared_ptr<sdk::TrackPublication>& publication,
                                                  bool muted) override {
        // Mutes of other local tracks get through here too, but end() finds no launch under their
        // sid.
        if (muted && std::dynamic_pointer_cast<sdk::LocalParticipant>(participant)) end(publication->sid(), false);
    }
    void roomLocalParticipantDidUnpublishPublication(sdk::Room&, const std::shared_ptr<sdk::LocalParticipant>&,
                                                     const std::shared_ptr<sdk::LocalTrackPublication>& publication) override {
        end(publication->sid(), true);
    }

private:
    // Looks up the launch noted for `sid` and terminates it. A mute keeps the entry because the
    // publication still exists and may be unpublished later. For example, a share noted with
    // launch 1 is muted, then launch 2 starts: the later unpublish calls terminate(1), which
    // leaves launch 2 alone.
    void end(const std::string& sid, bool forget) {
        std::optional<int> launch;
        {
            std::lock_guard lock(mutex_);
            auto it = launches_.find(sid);
            if (it == launches_.end()) return;
            launch = it->second;
            if (forget) launches_.erase(it);
        }
        // Called after the lock is released; terminate() does not wait for the process, so the
        // delegate queue is not held up for the grace period.
        if (auto launcher = launcher_.lock()) launcher->terminate(*launch);
    }

    const std::weak_ptr<BroadcastExtensionLauncher> launcher_;
    std::mutex mutex_;
    std::map<std::string, int> launches_;  // publication sid -> launch number
};

}  // namespace

std::shared_ptr<BroadcastExtensionLauncher> installBroadcastExtensionLauncher(std::weak_ptr<sdk::Room> room,
                                                                              std::string executableDirectory) {
    auto& bundle = platform::foundation::Bundle::main();
    bundle.setInfoDictionaryValue(sdk::BroadcastFrameStream::appGroupIdentifierKey, kBroadcastAppGroupIdentifier);
    bundle.setInfoDictionaryValue("RTCScreenSharingExtension", kBroadcastExtensionIdentifier);

    auto launcher = std::make_shared<BroadcastExtensionLauncher>(std::move(executableDirectory));
    std::shared_ptr<ScreenShareWatcher> watcher;
    // With an empty or expired room there is no watcher: the picker still starts the extension,
    // but no share is tied to it.
    if (auto live = room.lock()) {
        watcher = std::make_shared<ScreenShareWatcher>(launcher);
        live->add(watcher);
    }
    // The room holds its delegates weakly: the launcher's callback keeps the watcher.
    launcher->setDidEnd([room, watcher](const ExtensionExit&) { endScreenShare(room); });
    // The hook outlives this call, so it holds the launcher weakly; once the owner has dropped the
    // launcher, a press does nothing.
    RPSystemBroadcastPickerView::setExtensionLauncher(
        [weak = std::weak_ptr(launcher)](const RPSystemBroadcastPickerView::Press& press) {
            if (auto live = weak.lock()) live->launch(press.preferredExtension);
        });
    return launcher;
}

void uninstallBroadcastExtensionLauncher() { RPSystemBroadcastPickerView::setExtensionLauncher(nullptr); }

sdk::RoomOptions broadcastExtensionRoomOptions(const sdk::RoomOptions& base, sdk::Dimensions dimensions, int64_t fps) {
    const auto& screen = base.defaultScreenShareCaptureOptions();
    const auto& video = base.defaultVideoPublishOptions();
    // The options are rebuilt by position, so each value taken from `base` has to be passed on
    // here or it falls back to a default. The simulcast layers are kept although simulcast itself
    // is off.
    return sdk::RoomOptions(
        base.defaultCameraCaptureOptions(), sdk::ScreenShareCaptureOptions(dimensions, fps, screen.showCursor(), true),
        base.defaultAudioCaptureOptions(),
        sdk::VideoPublishOptions(video.name(), video.encoding(), video.screenShareEncoding(), false,
                                 video.simulcastLayers(), video.screenShareSimulcastLayers()),
        base.defaultAudioPublishOptions(), base.adaptiveStream(), base.dynacast(), base.stopLocalTrackOnUnpublish(),
        base.suspendLocalVideoTracksInBackground(), base.reportStats());
}

}  // namespace pelorix::demo
