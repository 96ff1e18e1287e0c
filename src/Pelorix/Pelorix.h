#pragma once
// The package facade: its version, a one-call connect, the logging set-up and the process-wide
// audio-session hook. No instance state; every member is static.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Pelorix/Support/ClientInfo.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Track/Support/AudioManager.h"
#include "Pelorix/Types/Options/ConnectOptions.h"
#include "Pelorix/Types/Options/RoomOptions.h"

namespace pelorix::sdk {

class Room;
class RoomDelegate;

class Pelorix {
public:
    using ConfigureAudioSessionHook =
        std::function<void(AudioManager::TrackState newState, AudioManager::TrackState oldState)>;

    // "1.0.9" (also sent as the "version" value of the signalling URL).
    static constexpr std::string_view version = clientVersion;
    static std::string sdkVersion() { return std::string(version); }

    // Makes a room with the delegate and options and connects it. Options asking for protocol
    // version 8 or higher connect with a copy at version 7 (same auto-subscribe and configuration
    // object, no publish-only mode); the caller's options are left as they are. The promise
    // carries the room once connected, or the room's connect error. The facade keeps no reference.
    static Promise<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                                  const std::shared_ptr<RoomDelegate>& delegate = nullptr,
                                                  const ConnectOptions& connectOptions = ConnectOptions(),
                                                  const RoomOptions& roomOptions = RoomOptions());

    // The options the facade's connect uses for `given` (the protocol-version rule above).
    static ConnectOptions facadeConnectOptions(const ConnectOptions& given);

    // Makes the logging facade write to standard output from level debug. Takes effect when called
    // before the package logger's first record (the logging facade accepts one set-up per process).
    static void setLoggerStandardOutput();

    // When set, the audio manager calls it instead of configuring the audio session itself. Absent
    // at start. Reads and writes may come from any thread; each sees a whole function value.
    static ConfigureAudioSessionHook onShouldConfigureAudioSession();
    static void setOnShouldConfigureAudioSession(ConfigureAudioSessionHook hook);
};

}  // namespace pelorix::sdk
