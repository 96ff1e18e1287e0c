/*
 * Exercises the small state, reason, permission and settings types that the SDK hands around. The
 * state types with payloads compare by case alone, so an attached error or flag does not affect
 * equality and must be read through accessors. The plain structs compare field by field. Enums are
 * built from raw integers through fromRawValue, which gives an empty result for numbers outside
 * the defined range.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Pelorix/Types/ConnectionQuality.h"
#include "Pelorix/Types/ConnectionState.h"
#include "Pelorix/Types/ParticipantPermissions.h"
#include "Pelorix/Types/ProtocolVersion.h"
#include "Pelorix/Types/ReconnectMode.h"
#include "Pelorix/Types/Reliability.h"
#include "Pelorix/Types/StreamState.h"
#include "Pelorix/Types/TrackPublishState.h"
#include "Pelorix/Types/TrackSettings.h"

namespace pelorix::sdk {
namespace {

// Creates a new exception object on each call, so two results never compare equal. Tests that
// check identity keep one result in a local variable.
std::exception_ptr someError() {
    return std::make_exception_ptr(std::runtime_error("socket closed"));
}

TEST(ConnectionState, EqualityComparesTheCaseOnly) {
    auto error = someError();
    // A disconnect with a reason equals one without, so code that needs the reason has to read it
    // and cannot rely on ==.
    EXPECT_EQ(ConnectionState::disconnected(DisconnectReason::Kind::user), ConnectionState::disconnected());
    EXPECT_EQ(ConnectionState::disconnected(DisconnectReason::Kind::user),
              ConnectionState::disconnected(DisconnectReason::networkError(error)));
    EXPECT_NE(ConnectionState::connected(), ConnectionState::connecting());
    EXPECT_EQ(ConnectionState::reconnecting(), ConnectionState::reconnecting());
}

TEST(ConnectionState, NetworkErrorIsOnlyReportedForNetworkDisconnects) {
    auto error = someError();
    // The accessor hands back the same exception object that was stored, not a newly made one.
    EXPECT_EQ(ConnectionState::disconnected(DisconnectReason::networkError(error)).disconnectedWithNetworkError(),
              error);
    EXPECT_EQ(ConnectionState::disconnected(DisconnectReason::networkError(error)).disconnectedWithError(), error);
    // A disconnect for another reason, or with no reason at all, yields a null error.
    EXPECT_FALSE(ConnectionState::disconnected(DisconnectReason::Kind::serverShutdown).disconnectedWithNetworkError());
    EXPECT_FALSE(ConnectionState::disconnected().disconnectedWithError());
    EXPECT_FALSE(ConnectionState::connected().disconnectedWithError());
}

TEST(ConnectionState, PredicatesIdsAndBridging) {
    struct Case {
        ConnectionState state;
        std::string id;
        int bridged;
    };
    // The ids include the disconnect reason, with "nil" for none, while the bridged number is 0
    // for all three disconnected cases. The bridged numbers are part of the contract: inserting or
    // reordering a state would break them.
    for (const Case& c : {Case{ConnectionState::disconnected(), "disconnected(nil)", 0},
                          Case{ConnectionState::disconnected(DisconnectReason::Kind::user), "disconnected(user)", 0},
                          Case{ConnectionState::disconnected(DisconnectReason::networkError(someError())),
                               "disconnected(networkError)", 0},
                          Case{ConnectionState::connecting(), "connecting", 1},
                          Case{ConnectionState::reconnecting(), "reconnecting", 2},
                          Case{ConnectionState::connected(), "connected", 3}}) {
        EXPECT_EQ(c.state.id(), c.id);
        EXPECT_EQ(rawValue(c.state.toBridged()), c.bridged) << c.id;
        // The expected predicates are derived from the bridged number, so connecting, with number
        // 1, must return false for all three.
        EXPECT_EQ(c.state.isConnected(), c.bridged == 3) << c.id;
        EXPECT_EQ(c.state.isReconnecting(), c.bridged == 2) << c.id;
        EXPECT_EQ(c.state.isDisconnected(), c.bridged == 0) << c.id;
    }
}

TEST(DisconnectReason, EqualityIgnoresThePayload) {
    auto a = DisconnectReason::networkError(someError());
    auto b = DisconnectReason::networkError(nullptr);
    EXPECT_EQ(a, b);
    // With equal kinds the second argument makes no difference, even though one side holds an
    // error and the other holds null.
    EXPECT_TRUE(a.isEqual(b, true));
    EXPECT_TRUE(a.isEqual(b, false));
    EXPECT_FALSE(a.isEqual(DisconnectReason::Kind::user, true));
}

TEST(RawValueEnums, ConstructionFromRawValues) {
    // 4 is one past connected and -1 lies below the first value; both must give an empty optional,
    // not an out-of-range enum.
    EXPECT_FALSE(fromRawValue<ConnectionStateBridged>(4));
    EXPECT_FALSE(fromRawValue<ConnectionStateBridged>(-1));
    EXPECT_EQ(fromRawValue<ConnectionStateBridged>(2), ConnectionStateBridged::reconnecting);
    EXPECT_EQ(fromRawValue<ReconnectMode>(1), ReconnectMode::full);
    EXPECT_FALSE(fromRawValue<ReconnectMode>(2));
    EXPECT_EQ(fromRawValue<ConnectionQuality>(3), ConnectionQuality::excellent);
    EXPECT_FALSE(fromRawValue<ConnectionQuality>(4));
    EXPECT_EQ(fromRawValue<StreamState>(1), StreamState::active);
    EXPECT_FALSE(fromRawValue<StreamState>(2));
    EXPECT_EQ(fromRawValue<Reliability>(1), Reliability::lossy);
    EXPECT_FALSE(fromRawValue<Reliability>(2));
}

TEST(ProtocolVersion, RangeOrderAndText) {
    // Valid versions run from 2 to 8, so 1 and 9 probe both edges of the range.
    EXPECT_FALSE(fromRawValue<ProtocolVersion>(1));
    EXPECT_FALSE(fromRawValue<ProtocolVersion>(9));
    EXPECT_EQ(fromRawValue<ProtocolVersion>(2), ProtocolVersion::v2);
    EXPECT_LT(ProtocolVersion::v7, ProtocolVersion::v8);
    // The text is the bare number without the "v" of the enumerator.
    EXPECT_EQ(toString(ProtocolVersion::v8), "8");
}

TEST(ParticipantPermissions, EqualityAndHashOverAllFields) {
    ParticipantPermissions a{true, true, false, false, false};
    ParticipantPermissions b{true, true, false, false, false};
    // Differs from a in the last field only, which catches a comparison that stops early.
    ParticipantPermissions c{true, true, false, false, true};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ParticipantPermissions>{}(a), std::hash<ParticipantPermissions>{}(b));
    EXPECT_NE(a, c);
}

TEST(TrackSettings, EqualityAndText) {
    TrackSettings a{true, {640, 360}, VideoQuality::medium};
    // The outer parentheses are required: the preprocessor would otherwise split the braced list
    // at its commas into extra macro arguments.
    EXPECT_NE(a, (TrackSettings{true, {640, 360}, VideoQuality::high}));
    EXPECT_NE(a, (TrackSettings{true, {640, 361}, VideoQuality::medium}));
    EXPECT_EQ(a, (TrackSettings{true, {640, 360}, VideoQuality::medium}));
    // This literal fixes the field order, the true/false spelling and the width-by-height form of
    // the size.
    EXPECT_EQ(a.description(), "TrackSettings(enabled: true, dimensions: 640x360, videoQuality: medium)");
    EXPECT_EQ(TrackSettings().description(), "TrackSettings(enabled: false, dimensions: 0x0, videoQuality: low)");
}

TEST(TrackPublishState, EqualityComparesTheCaseOnly) {
    // The busy flag is a payload like the error below, so it plays no part in equality.
    EXPECT_EQ(TrackPublishState::busy(true), TrackPublishState::busy(false));
    EXPECT_EQ(TrackPublishState::notPublished(someError()), TrackPublishState::notPublished());
    EXPECT_EQ(TrackPublishState::published(nullptr), TrackPublishState::published(nullptr));
    EXPECT_NE(TrackPublishState::busy(true), TrackPublishState::notPublished());
    EXPECT_TRUE(TrackPublishState::busy(false).isBusy());
    // The state comes from the stored case and not from the pointer, so a null publication still
    // counts as published.
    EXPECT_TRUE(TrackPublishState::published(nullptr).isPublished());
    EXPECT_FALSE(TrackPublishState::notPublished().isBusy());
}

}  // namespace
}  // namespace pelorix::sdk
