#pragma once
// The app's side of the demo's broadcast extension: what a host calls once to have the broadcast
// picker start the extension process, and the room options that send the screen share through it.

#include <memory>
#include <string>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Types/Options/RoomOptions.h"
#include "demo/broadcast/BroadcastExtensionLauncher.h"

namespace pelorix::demo {

// Names the demo's app group and extension in the app's bundle settings ("RTCAppGroupIdentifier",
// "RTCScreenSharingExtension"), makes a launcher for the executables in `executableDirectory` and
// installs it as the broadcast picker's extension launcher (replacing any other). While `room`
// lives, the share and the process end together:
// - the screen share switched off (its publication muted or unpublished) stops the extension that
//   was running when it was published (which also finishes on its own once the socket closes);
// - the end of the extension process (stopped, finished, or died) ends the share: the local
//   participant's screen-share publication is unpublished, so the remote side sees it go and the
//   next screen-share switch-on opens the picker, and so starts the extension, again.
// Any thread. Keep the launcher: the hook holds it weakly, and dropping it stops a running extension.
std::shared_ptr<BroadcastExtensionLauncher> installBroadcastExtensionLauncher(
    std::weak_ptr<sdk::Room> room = {},
    std::string executableDirectory = BroadcastExtensionLauncher::runningExecutableDirectory());

// Removes the picker's extension launcher (a running extension keeps running until its launcher
// goes). Any thread.
void uninstallBroadcastExtensionLauncher();

// `base` with the screen share taken from the broadcast extension at `dimensions` and `fps`, and
// video published as one stream (no simulcast). `setScreenShare(true)` of a room with these
// options opens the broadcast picker.
sdk::RoomOptions broadcastExtensionRoomOptions(const sdk::RoomOptions& base = sdk::RoomOptions(),
                                               sdk::Dimensions dimensions = sdk::Dimensions::h720_169,
                                               int64_t fps = 15);

}  // namespace pelorix::demo
