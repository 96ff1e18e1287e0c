#pragma once

#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Types/ConnectionQuality.h"
#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "Pelorix/Types/ParticipantPermissions.h"
#include "Pelorix/Types/ParticipantTrackPermission.h"
#include "Pelorix/Types/Reliability.h"
#include "Pelorix/Types/SimulateScenario.h"
#include "Pelorix/Types/StreamState.h"
#include "Pelorix/Types/VideoQuality.h"

// Conversions between the client's small value types and the signalling schema's enums and
// messages. Every conversion from a wire enum is total: numbers that name no value map to a
// defined case.
namespace pelorix::sdk {

// UNKNOWN_REASON and every unrecognised number give unknown.
DisconnectReason toDisconnectReason(pelorix::DisconnectReason reason);
// POOR, GOOD, EXCELLENT give poor, good, excellent; any other number gives unknown.
ConnectionQuality toConnectionQuality(pelorix::ConnectionQuality quality);
// ACTIVE gives active; PAUSED and any other number give paused.
StreamState toStreamState(pelorix::StreamState state);
// The five flags of the message; a default (absent) message gives all false.
ParticipantPermissions toParticipantPermissions(const ParticipantPermission& permission);

// LOW, MEDIUM, HIGH; never OFF.
pelorix::VideoQuality toPBType(VideoQuality quality);
DataPacket::Kind toPBType(Reliability reliability);
// speakerUpdate's seconds are clamped to the signed 32-bit range of the wire member.
pelorix::SimulateScenario toPBType(const SimulateScenario& scenario);
// participant_identity stays empty.
TrackPermission toPBType(const ParticipantTrackPermission& permission);

}  // namespace pelorix::sdk
