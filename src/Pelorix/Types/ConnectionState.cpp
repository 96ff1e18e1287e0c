/*
 * Derives the network error and the text id of a connection state from its kind and optional
 * reason.
 */
#include "Pelorix/Types/ConnectionState.h"

namespace pelorix::sdk {

std::exception_ptr ConnectionState::disconnectedWithError() const {
    // The reason is tested before it is read, so a disconnected value without one gives null.
    if (kind_ != Kind::disconnected || !reason_ || reason_->kind() != DisconnectReason::Kind::networkError) {
        return nullptr;
    }
    return reason_->error();
}

std::string ConnectionState::id() const {
    switch (kind_) {
        case Kind::connecting: return "connecting";
        case Kind::reconnecting: return "reconnecting";
        case Kind::connected: return "connected";
        case Kind::disconnected: break;
    }
    return "disconnected(" + std::string(reason_ ? reason_->caseName() : "nil") + ")";
}

}  // namespace pelorix::sdk
