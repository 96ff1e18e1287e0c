#pragma once

#include <exception>
#include <string_view>

namespace pelorix::sdk {

// Why a room was disconnected. Only networkError carries a payload (the underlying error).
// Equality compares the case only.
class DisconnectReason {
public:
    enum class Kind {
        networkError,
        user,
        unknown,
        duplicateIdentity,
        serverShutdown,
        participantRemoved,
        roomDeleted,
        stateMismatch,
        joinFailure,
    };

    // A reason without payload; Kind::networkError gets no error this way (use networkError()).
    DisconnectReason(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a case, as in a switch
    static DisconnectReason networkError(std::exception_ptr error) {
        DisconnectReason reason(Kind::networkError);
        reason.error_ = std::move(error);
        return reason;
    }

    Kind kind() const { return kind_; }
    // The underlying error of networkError; null for every other case.
    const std::exception_ptr& error() const { return error_; }

    bool operator==(const DisconnectReason& other) const { return kind_ == other.kind_; }
    // Same answer as == for either value of the flag.
    bool isEqual(const DisconnectReason& other, bool includingAssociatedValues) const {
        (void)includingAssociatedValues;
        return *this == other;
    }

    // The case name: "networkError", "user", ...
    std::string_view caseName() const;

private:
    Kind kind_;
    std::exception_ptr error_;
};

}  // namespace pelorix::sdk
