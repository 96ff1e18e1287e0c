/*
 * Maps each disconnect case to a fixed name; the view points at a string literal, so it outlives
 * the reason it came from.
 */
#include "Pelorix/Types/DisconnectReason.h"

namespace pelorix::sdk {

std::string_view DisconnectReason::caseName() const {
    switch (kind_) {
        case Kind::networkError: return "networkError";
        case Kind::user: return "user";
        case Kind::unknown: return "unknown";
        case Kind::duplicateIdentity: return "duplicateIdentity";
        case Kind::serverShutdown: return "serverShutdown";
        case Kind::participantRemoved: return "participantRemoved";
        case Kind::roomDeleted: return "roomDeleted";
        case Kind::stateMismatch: return "stateMismatch";
        case Kind::joinFailure: return "joinFailure";
    }
    // Reached only when kind_ holds no listed enumerator.
    return "unknown";
}

}  // namespace pelorix::sdk
