#pragma once
// A remote participant as the room sees it (see Participant.h).

#include "Pelorix/Participant/Participant.h"

namespace pelorix::sdk {

class RemoteParticipant : public Participant {};

}  // namespace pelorix::sdk
