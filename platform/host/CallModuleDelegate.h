/*
 * Carries a call module's events to the host as virtual methods with empty bodies, so a receiver
 * overrides just those it needs. Because of those bodies an override with a mismatched signature
 * still compiles and is never called; marking it override makes the compiler reject it.
 */
#pragma once
// The host SDK's receiver of a call module's callbacks. Every callback is optional (an empty
// default). A call module calls them on whatever thread its work happens on; the module's own
// header says which.

#include <optional>
#include <string>

namespace olvex::core {

class CallModuleDelegate {
public:
    virtual ~CallModuleDelegate() = default;

    virtual void didSessionConnected() {}
    virtual void didSessionDisconnected() {}
    virtual void didParticipantAvailable(const std::string& participantId, bool active) {}
    virtual void didPublisherVideoAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                            bool published) {}
    // An empty trackId means that no track id came with the event.
    virtual void didPublisherAudioAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                            bool published) {}
    // The last flag speaks of the other medium: audio here, video in didRemoteAudioAvailable.
    virtual void didRemoteVideoAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                         bool published, bool audio) {}
    virtual void didRemoteAudioAvailable(const std::string& participantId, const std::optional<std::string>& trackId,
                                         bool published, bool video) {}
    // Video comes before audio here, while drawParticipant and emitStreamPublishStateChanged take
    // audio first. Both are bool, so the compiler does not notice a swap.
    virtual void didRemoteStreamDropped(const std::optional<std::string>& trackId, bool video, bool audio) {}
    virtual void drawParticipant(const std::string& participantId, bool audio, bool video) {}
    virtual void didMute(const std::string& participantId, const std::string& trackId, bool muted, bool video) {}
    virtual void emitStreamPublishStateChanged(const std::string& trackId, bool audio, bool video) {}
    virtual void emitAudioPublishedChanged(bool published) {}
    virtual void emitVideoPublishedChanged(bool published) {}
    virtual void setVideoAreaWaitingIndicator(bool enable) {}
    virtual void qualityConnectionChanged(const std::string& participantId, int level) {}
    virtual void didSpeaking(const std::string& participantId, float level) {}
};

}  // namespace olvex::core
