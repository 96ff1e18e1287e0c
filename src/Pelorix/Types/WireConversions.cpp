/*
 * Translates between the client's value types and the protobuf signalling types, and describes a
 * set of RTP encodings as wire video layers. The functions keep no state and build their result
 * from the argument alone. Numbers that may not fit the wire field are clamped before the cast.
 * Because both sides reuse names such as VideoQuality, the wire type is written with its pelorix::
 * prefix and the unprefixed name means the client type.
 */
#include "Pelorix/Types/WireConversions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelorix::sdk {

DisconnectReason toDisconnectReason(pelorix::DisconnectReason reason) {
    using Kind = DisconnectReason::Kind;
    switch (reason) {
        case pelorix::CLIENT_INITIATED: return Kind::user;
        case pelorix::DUPLICATE_IDENTITY: return Kind::duplicateIdentity;
        case pelorix::SERVER_SHUTDOWN: return Kind::serverShutdown;
        case pelorix::PARTICIPANT_REMOVED: return Kind::participantRemoved;
        case pelorix::ROOM_DELETED: return Kind::roomDeleted;
        case pelorix::STATE_MISMATCH: return Kind::stateMismatch;
        case pelorix::JOIN_FAILURE: return Kind::joinFailure;
        // Protobuf enums can carry numbers this build has no name for, so the default is needed as
        // well as the listed cases.
        default: return Kind::unknown;
    }
}

ConnectionQuality toConnectionQuality(pelorix::ConnectionQuality quality) {
    switch (quality) {
        case pelorix::POOR: return ConnectionQuality::poor;
        case pelorix::GOOD: return ConnectionQuality::good;
        case pelorix::EXCELLENT: return ConnectionQuality::excellent;
        default: return ConnectionQuality::unknown;
    }
}

StreamState toStreamState(pelorix::StreamState state) {
    return state == pelorix::ACTIVE ? StreamState::active : StreamState::paused;
}

ParticipantPermissions toParticipantPermissions(const ParticipantPermission& permission) {
    return ParticipantPermissions(permission.can_subscribe(), permission.can_publish(), permission.can_publish_data(),
                                  permission.hidden(), permission.recorder());
}

pelorix::VideoQuality toPBType(VideoQuality quality) {
    switch (quality) {
        case VideoQuality::low: return pelorix::LOW;
        case VideoQuality::medium: return pelorix::MEDIUM;
        case VideoQuality::high: return pelorix::HIGH;
    }
    // Reached only by a value cast from outside the enumerators. With no default in the switch,
    // compilers can warn when a new quality lacks a case.
    return pelorix::LOW;
}

DataPacket::Kind toPBType(Reliability reliability) {
    return reliability == Reliability::lossy ? DataPacket::LOSSY : DataPacket::RELIABLE;
}

pelorix::SimulateScenario toPBType(const SimulateScenario& scenario) {
    pelorix::SimulateScenario message;
    switch (scenario.kind()) {
        case SimulateScenario::Kind::speakerUpdate:
            // Clamping keeps an oversized count from wrapping to a wrong number: 3000000000
            // seconds is sent as 2147483647.
            message.set_speaker_update(static_cast<int32_t>(std::clamp<int64_t>(
                scenario.seconds(), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
            break;
        case SimulateScenario::Kind::nodeFailure: message.set_node_failure(true); break;
        case SimulateScenario::Kind::migration: message.set_migration(true); break;
        case SimulateScenario::Kind::serverLeave: message.set_server_leave(true); break;
    }
    return message;
}

TrackPermission toPBType(const ParticipantTrackPermission& permission) {
    TrackPermission message;
    message.set_participant_sid(permission.participantSid);
    message.set_all_tracks(permission.allTracksAllowed);
    for (const auto& sid : permission.allowedTrackSids) message.add_track_sids(sid);
    return message;
}

}  // namespace pelorix::sdk

namespace pelorix::sdk {
namespace {

uint32_t toUInt32(double value) {
    // The negated test matters: NaN fails every comparison, so writing value <= 0.0 would let it
    // through to the cast.
    if (!(value > 0.0)) return 0;  // also NaN
    // Casting a double beyond the target's range is undefined behaviour, so large values and
    // infinity stop here.
    if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<VideoLayer> Dimensions::videoLayers(
    const std::vector<platform::webrtc::RTCRtpEncodingParameters>& encodings) const {
    std::vector<VideoLayer> layers;
    for (const auto& encoding : encodings) {
        // Inactive encodings are dropped, so a position in the result need not match the position
        // in the input.
        if (!encoding.isActive) continue;
        double scale = encoding.scaleResolutionDownBy.value_or(1.0);
        // A scale that is not a positive number would divide by zero: such a layer counts as full size.
        if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
        VideoLayer layer;
        if (encoding.rid == "h") {
            layer.set_quality(pelorix::MEDIUM);
        } else if (encoding.rid == "q") {
            layer.set_quality(pelorix::LOW);
        } else {
            // Any id other than "h" or "q" lands here, including "f" and the empty id of a single
            // unnamed encoding.
            layer.set_quality(pelorix::HIGH);
        }
        // Rounds up, so an odd size keeps its partial pixel: 1279 wide at scale 2.0 gives 639.5
        // and is sent as 640.
        layer.set_width(toUInt32(std::ceil(static_cast<double>(width) / scale)));
        layer.set_height(toUInt32(std::ceil(static_cast<double>(height) / scale)));
        // Zero stands for an encoding without a bit rate limit.
        layer.set_bitrate(encoding.maxBitrateBps ? toUInt32(*encoding.maxBitrateBps) : 0);
        layers.push_back(std::move(layer));
    }
    return layers;
}

}  // namespace pelorix::sdk
