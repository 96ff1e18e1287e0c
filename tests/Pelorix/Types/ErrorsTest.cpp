/*
 * Pins the exact text and the exception behaviour of the SDK error types. One table compares
 * description() output with literal strings, so a changed space or prefix fails. A second test
 * checks kind, message and wrapped error, then throws an error through std::exception_ptr and
 * catches it by its base class.
 */
#include "Pelorix/Types/Errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pelorix::sdk;

TEST(Errors, TextFormsAreExact) {
    auto raw = std::make_exception_ptr(std::runtime_error("Connection refused"));
    struct Case {
        std::string text;
        const char* expected;
    };
    // A message, if present, follows the case name after one space, so publish("") ends in a blank
    // while an absent message adds nothing. NetworkError and SignalClientError append the wrapped
    // error's text; EngineError keeps it out, and RoomError prints only its type name.
    const Case cases[] = {
        {InternalError::state("resetting pending promise").description(), "InternalError.state resetting pending promise"},
        {TrackError::timedOut().description(), "TrackError.timedOut"},
        {TrackError::publish("").description(), "TrackError.publish "},
        {NetworkError::disconnected("WebSocket disconnected", raw).description(),
         "NetworkError.disconnected WebSocket disconnected rawError: Connection refused"},
        {NetworkError::response("401").description(), "NetworkError.response 401"},
        {SignalClientError::socketError(raw).description(), "SignalClientError.socketError rawError: Connection refused"},
        {SignalClientError::socketError().description(), "SignalClientError.socketError"},
        {SignalClientError::serverPingTimedOut().description(), "SignalClientError.serverPingTimedOut"},
        {EngineError::webRTC("failed to create peerConnection", raw).description(),
         "EngineError.webRTC failed to create peerConnection"},
        {EngineError::webRTC(std::nullopt, raw).description(), "EngineError.webRTC"},
        {TransportError::timedOut("no answer").description(), "TransportError.timedOut no answer"},
        {RoomError::invalidURL("ws://").description(), "RoomError"},
        {RoomError::protocolError("x").description(), "RoomError"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Errors, CarryKindPayloadAndUnderlyingErrorAndTravelAsExceptions) {
    auto raw = std::make_exception_ptr(std::runtime_error("inner"));
    auto e = EngineError::webRTC("m", raw);
    EXPECT_EQ(e.kind(), EngineError::Kind::webRTC);
    EXPECT_EQ(e.message(), "m");
    // Comparing exception_ptr values checks that both refer to the same exception object, not that
    // their texts match.
    EXPECT_EQ(e.rawError(), raw);
    // An underlying error that wraps another contributes only its own text.
    auto nested = NetworkError::disconnected("outer", std::make_exception_ptr(NetworkError::disconnected("mid", raw)));
    EXPECT_EQ(nested.description(), "NetworkError.disconnected outer rawError: NetworkError.disconnected mid rawError: inner");

    auto ptr = std::make_exception_ptr(SignalClientError::connect("refused"));
    EXPECT_EQ(errorDescription(ptr), "SignalClientError.connect refused");
    // Catching by const reference to the base avoids slicing; an exception of another type would
    // escape the test body and fail it.
    try {
        std::rethrow_exception(ptr);
    } catch (const PelorixError& err) {
        EXPECT_STREQ(err.what(), "SignalClientError.connect refused");
    }
}
