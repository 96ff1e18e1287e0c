#pragma once
// A source of one callback per screen refresh. Nothing in the room client makes one; it is part of
// its view toolkit.

#include <functional>

namespace pelorix::sdk {

struct DisplayLinkFrame {
    double timestamp = 0;  // seconds: the refresh's time stamp
    double duration = 0;   // seconds between two refreshes
};

class DisplayLink {
public:
    using OnFrame = std::function<void(const DisplayLinkFrame&)>;
    virtual ~DisplayLink() = default;

    virtual OnFrame onFrame() const = 0;
    virtual void setOnFrame(OnFrame onFrame) = 0;
    virtual bool isPaused() const = 0;
    virtual void setPaused(bool paused) = 0;
};

}  // namespace pelorix::sdk
