#pragma once
// Names a screen or a window to share, by its id. A plain value.

#include <cstdint>

namespace pelorix::sdk {

class ScreenShareSource {
public:
    enum class Kind { display, window };

    static ScreenShareSource display(uint32_t id) { return {Kind::display, id}; }
    static ScreenShareSource window(uint32_t id) { return {Kind::window, id}; }

    Kind kind() const { return kind_; }
    uint32_t id() const { return id_; }
    bool operator==(const ScreenShareSource&) const = default;

private:
    ScreenShareSource(Kind kind, uint32_t id) : kind_(kind), id_(id) {}
    Kind kind_;
    uint32_t id_;
};

}  // namespace pelorix::sdk
