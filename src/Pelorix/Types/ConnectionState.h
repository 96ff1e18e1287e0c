#pragma once

#include <exception>
#include <optional>
#include <string>

#include "Pelorix/Support/RawValue.h"
#include "Pelorix/Types/DisconnectReason.h"

namespace pelorix::sdk {

// Payload-free form of ConnectionState for host code.
enum class ConnectionStateBridged { disconnected = 0, connecting = 1, reconnecting = 2, connected = 3 };

template <>
struct RawValueRange<ConnectionStateBridged> {
    static constexpr int64_t min = 0;
    static constexpr int64_t max = 3;
};

// The connection state of a room, its engine and its signalling client. Equality compares the
// case only: every disconnected value equals every other, whatever the reason. No hash.
class ConnectionState {
public:
    enum class Kind { disconnected, connecting, reconnecting, connected };

    static ConnectionState disconnected(std::optional<DisconnectReason> reason = std::nullopt) {
        return ConnectionState(Kind::disconnected, std::move(reason));
    }
    static ConnectionState connecting() { return ConnectionState(Kind::connecting, std::nullopt); }
    static ConnectionState reconnecting() { return ConnectionState(Kind::reconnecting, std::nullopt); }
    static ConnectionState connected() { return ConnectionState(Kind::connected, std::nullopt); }

    Kind kind() const { return kind_; }
    // The reason of a disconnected value; nothing for the other cases.
    const std::optional<DisconnectReason>& reason() const { return reason_; }

    bool isConnected() const { return kind_ == Kind::connected; }
    bool isReconnecting() const { return kind_ == Kind::reconnecting; }
    bool isDisconnected() const { return kind_ == Kind::disconnected; }
    // The error of disconnected(networkError(e)); null for every other value.
    std::exception_ptr disconnectedWithError() const;
    std::exception_ptr disconnectedWithNetworkError() const { return disconnectedWithError(); }

    // "connecting", "reconnecting", "connected", or "disconnected(" + the reason's case name (or
    // "nil") + ")".
    std::string id() const;

    ConnectionStateBridged toBridged() const { return static_cast<ConnectionStateBridged>(kind_); }

    bool operator==(const ConnectionState& other) const { return kind_ == other.kind_; }

private:
    ConnectionState(Kind kind, std::optional<DisconnectReason> reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::optional<DisconnectReason> reason_;
};

}  // namespace pelorix::sdk
