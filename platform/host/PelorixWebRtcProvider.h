#pragma once
// The host SDK's provider protocol for Pelorix media servers: the base operations plus session
// set-up, background blur, the pinned participant and screen sharing.

#include <memory>
#include <string>

#include "platform/host/BaseWebRtcProvider.h"

namespace olvex::core {

class PelorixWebRtcProvider : public BaseWebRtcProvider {
public:
    virtual bool initSession(const std::string& serverUrl) = 0;
    virtual void changeBackround(bool enabled) = 0;
    virtual void setPinParticipant(const std::string& participantId,
                                   std::shared_ptr<platform::uikit::UIView>& videoView) = 0;
    virtual void setParticipantDisconnected(const std::string& participantId) = 0;
    virtual void publishScreen(bool enabled) = 0;
};

}  // namespace olvex::core
