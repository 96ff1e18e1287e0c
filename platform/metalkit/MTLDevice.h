#pragma once

#include <memory>

namespace platform::metalkit {

// A GPU device. None exists on this machine.
class MTLDevice {
public:
    virtual ~MTLDevice() = default;
};

// The system's default GPU device: always none here.
std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();

}  // namespace platform::metalkit
