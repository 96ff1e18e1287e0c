#pragma once

namespace platform::uikit {

// An archived interface description being decoded. Nothing is archived in this layer; the type
// exists so that views can state that they are not made from one.
class NSCoder {
public:
    virtual ~NSCoder() = default;
};

}  // namespace platform::uikit
