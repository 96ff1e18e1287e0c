#pragma once
// Role of the tracks received from other participants (marker).

namespace pelorix::sdk {

class RemoteTrack {
public:
    virtual ~RemoteTrack() = default;
};

}  // namespace pelorix::sdk
