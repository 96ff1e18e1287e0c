/*
 * Passes its arguments to the base class with the kind fixed to video; it adds no state.
 */
#include "Pelorix/Track/Remote/RemoteVideoTrack.h"

namespace pelorix::sdk {

RemoteVideoTrack::RemoteVideoTrack(std::string name, Source source,
                                   std::shared_ptr<platform::webrtc::RTCMediaStreamTrack> track)
    : Track(std::move(name), Kind::video, source, std::move(track)) {}

}  // namespace pelorix::sdk
