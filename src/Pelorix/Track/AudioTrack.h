#pragma once
// Role of the audio tracks (marker).

namespace pelorix::sdk {

class AudioTrack {
public:
    virtual ~AudioTrack() = default;
};

}  // namespace pelorix::sdk
