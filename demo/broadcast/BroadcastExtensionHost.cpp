#include "demo/broadcast/BroadcastExtensionHost.h"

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
    auto room = weakRoom.lock();
    if (!room) return;
    auto local = room->localParticipant();
    if (!local) return;
    auto publication = std::dynamic_pointer_cast<sdk::LocalTrackPublication>(
        local->getTrackPublication(sdk::Track::Source::screenShareVideo));
    if (!publication) return;
    local->unpublish(publication, true).catchError([](std::exception_ptr error) {
        sdk::broadcastLog("ending the screen share failed: " + sdk::errorDescription(error), sdk::LogLevel::error);
    });
}

}  // namespace

std::shared_ptr<BroadcastExtensionLauncher> installBroadcastExtensionLauncher(std::weak_ptr<sdk::Room> room,
                                                                              std::string executableDirectory) {
    auto& bundle = platform::foundation::Bundle::main();
    bundle.setInfoDictionaryValue(sdk::BroadcastFrameStream::appGroupIdentifierKey, kBroadcastAppGroupIdentifier);
    bundle.setInfoDictionaryValue("RTCScreenSharingExtension", kBroadcastExtensionIdentifier);

    auto launcher = std::make_shared<BroadcastExtensionLauncher>(std::move(executableDirectory));
    launcher->setDidEnd([room](const ExtensionExit&) { endScreenShare(room); });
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
    return sdk::RoomOptions(
        base.defaultCameraCaptureOptions(), sdk::ScreenShareCaptureOptions(dimensions, fps, screen.showCursor(), true),
        base.defaultAudioCaptureOptions(),
        sdk::VideoPublishOptions(video.name(), video.encoding(), video.screenShareEncoding(), false,
                                 video.simulcastLayers(), video.screenShareSimulcastLayers()),
        base.defaultAudioPublishOptions(), base.adaptiveStream(), base.dynacast(), base.stopLocalTrackOnUnpublish(),
        base.suspendLocalVideoTracksInBackground(), base.reportStats());
}

}  // namespace pelorix::demo
