/*
 * Forwards the static facade calls to the room, the logging system and the audio manager, keeping
 * no state here; only connect adds a step, passing its options through a protocol-version cap
 * first.
 */
#include "Pelorix/Pelorix.h"

#include <mutex>

#include "Pelorix/Core/Room.h"
#include "platform/logging/Logging.h"

namespace pelorix::sdk {

ConnectOptions Pelorix::facadeConnectOptions(const ConnectOptions& given) {
    // Compares raw values, so v8 and anything above it drop to v7, while v7 and below pass through
    // unchanged.
    if (rawValue(given.protocolVersion()) >= rawValue(ProtocolVersion::v8)) {
        return given.copyWith(std::nullopt, nullptr, ProtocolVersion::v7);
    }
    return given;
}

Promise<std::shared_ptr<Room>> Pelorix::connect(const std::string& url, const std::string& token,
                                                const std::shared_ptr<RoomDelegate>& delegate,
                                                const ConnectOptions& connectOptions, const RoomOptions& roomOptions) {
    auto room = Room::make(delegate, facadeConnectOptions(connectOptions), roomOptions);
    // The local reference ends on return; the caller gets the room only through the promise.
    return room->connect(url, token);
}

void Pelorix::setLoggerStandardOutput() {
    // The factory captures nothing, so it can safely outlive this call.
    platform::logging::LoggingSystem::bootstrap([](const std::string& label) {
        return platform::logging::StreamLogHandler::standardOutput(label, platform::logging::Level::debug);
    });
}

Pelorix::ConfigureAudioSessionHook Pelorix::onShouldConfigureAudioSession() { return AudioManager::sessionHook(); }

void Pelorix::setOnShouldConfigureAudioSession(ConfigureAudioSessionHook hook) {
    AudioManager::setSessionHook(std::move(hook));
}

}  // namespace pelorix::sdk
