#pragma once
// What the host SDK asks of every call provider. A provider is made by its registered runtime name
// (ProviderRegistry) with the host's CallModuleDelegate, then driven through these operations from
// a host thread. Nothing is thrown to the host: operations answer true/false or nothing.

#include <memory>
#include <string>

namespace platform::uikit {
class UIView;
}

namespace olvex::core {

class BaseWebRtcProvider {
public:
    virtual ~BaseWebRtcProvider() = default;

    virtual void disconnect() = 0;
    virtual void initPublisher(bool video, bool audio, const std::string& name, const std::string& cameraRes) = 0;
    virtual bool connectToSession(const std::string& token) = 0;
    virtual void publishLocalStreamToSession() = 0;
    virtual void unpublishLocalStreamFromSession() = 0;
    virtual bool subscribeToStream(const std::string& streamId) = 0;
    virtual std::shared_ptr<platform::uikit::UIView> newVideoView() = 0;
    virtual bool cycleVideo() = 0;
    virtual void publishAudio(bool enabled) = 0;
    virtual void publishVideo(bool enabled) = 0;
    // `videoView` is the host's view slot (in-out); a provider never replaces it.
    virtual void attachVideoTrackToView(const std::string& participantId, int num,
                                        std::shared_ptr<platform::uikit::UIView>& videoView) = 0;
};

}  // namespace olvex::core
