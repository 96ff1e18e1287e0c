#pragma once
// The room observer of native host code: everything of RoomDelegateBridged plus the full
// connection state, disconnect reason included.
//
// On a change of connection-state case the room calls, for each observer in turn, first
// roomDidUpdateConnectionState() with the integer forms, then (when the observer is a RoomDelegate)
// roomDidUpdate() with the full values.

#include "Pelorix/Protocols/RoomDelegateBridged.h"

namespace pelorix::sdk {

class RoomDelegate : public RoomDelegateBridged {
public:
    // The connection-state case changed; the values carry the disconnect reason.
    virtual void roomDidUpdate(Room&, const ConnectionState& connectionState, const ConnectionState& oldValue) {}
};

}  // namespace pelorix::sdk
