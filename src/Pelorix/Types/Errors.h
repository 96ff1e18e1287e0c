/*
 * Defines a family of exceptions that share one base holding a ready-made text, an optional
 * message and an optional underlying error. Each final class adds its own Kind, and most raising
 * code can go through the static factories, which are named after the cases and forward to the
 * constructor. A handler can catch the base for the text alone, or a concrete class to branch on
 * kind(). Catch by reference: a copy into the base type loses the kind.
 */
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::sdk {

// The base of every error the room client reports. what() and description() give the error's one
// text form: "<Type>.<case>", then " <message>" when there is a message, then " rawError: <text of
// the underlying error>" for the cases that print it.
class PelorixError : public std::exception {
public:
    const std::string& description() const { return text_; }
    // The pointer leads into text_, so it is valid only while this error object exists. Nothing is
    // built here, which lets the function stay noexcept.
    const char* what() const noexcept override { return text_.c_str(); }
    // The case's message, when the raiser gave one.
    const std::optional<std::string>& message() const { return message_; }
    // The underlying error, when the case carries one.
    const std::exception_ptr& rawError() const { return rawError_; }

    // Static because derived constructors call it to compute the base's argument, before the base
    // part of the object exists.
    static std::string buildDescription(std::string_view typeName, std::string_view caseName,
                                        const std::optional<std::string>& message,
                                        const std::exception_ptr& rawError);

protected:
    // Protected, so an error is raised as one of the derived types. The text arrives finished; the
    // base does not derive it from the other two arguments.
    PelorixError(std::string text, std::optional<std::string> message, std::exception_ptr rawError)
        : text_(std::move(text)), message_(std::move(message)), rawError_(std::move(rawError)) {}

private:
    std::string text_;
    // Kept apart from text_ so that a handler can read the message without its prefix, and can
    // tell an absent message from an empty one.
    std::optional<std::string> message_;
    // Shares ownership of the underlying exception, which therefore lives at least as long as this
    // error and its copies.
    std::exception_ptr rawError_;
};

// Public-interface errors; nothing in the client raises them. Every case prints "RoomError".
class RoomError final : public PelorixError {
public:
    enum class Kind { missingRoomId, invalidURL, protocolError };
    // The given text goes to this class's own text_, not to the base's private member of the same
    // name. After invalidURL("x"), text() is "x", description() is "RoomError" and message() is
    // absent.
    RoomError(Kind kind, std::string text) : PelorixError("RoomError", std::nullopt, nullptr), kind_(kind), text_(std::move(text)) {}
    static RoomError missingRoomId(std::string text) { return {Kind::missingRoomId, std::move(text)}; }
    static RoomError invalidURL(std::string text) { return {Kind::invalidURL, std::move(text)}; }
    static RoomError protocolError(std::string text) { return {Kind::protocolError, std::move(text)}; }
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// Carries a case and an optional message; rawError() is null for every case, as the constructor
// takes no underlying error.
class InternalError final : public PelorixError {
public:
    // A scoped enum is needed here: unscoped enumerators would land in the class scope and clash
    // with the factories of the same names.
    enum class Kind { state, parse, convert, timeout };
    // Must stay non-explicit, because the factories return braced lists, and those cannot use an
    // explicit constructor. The same holds for the other error classes.
    InternalError(Kind kind, std::optional<std::string> message = std::nullopt);
    static InternalError state(std::optional<std::string> m = std::nullopt) { return {Kind::state, std::move(m)}; }
    static InternalError parse(std::optional<std::string> m = std::nullopt) { return {Kind::parse, std::move(m)}; }
    static InternalError convert(std::optional<std::string> m = std::nullopt) { return {Kind::convert, std::move(m)}; }
    static InternalError timeout(std::optional<std::string> m = std::nullopt) { return {Kind::timeout, std::move(m)}; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// webRTC carries an underlying error for code that catches it; the text form never shows it.
class EngineError final : public PelorixError {
public:
    enum class Kind { webRTC, state, timedOut };
    // Accepts an underlying error with any kind, while among the factories only webRTC passes one
    // on.
    EngineError(Kind kind, std::optional<std::string> message = std::nullopt, std::exception_ptr rawError = nullptr);
    static EngineError webRTC(std::optional<std::string> m = std::nullopt, std::exception_ptr raw = nullptr) {
        return {Kind::webRTC, std::move(m), std::move(raw)};
    }
    static EngineError state(std::optional<std::string> m = std::nullopt) { return {Kind::state, std::move(m)}; }
    static EngineError timedOut(std::optional<std::string> m = std::nullopt) { return {Kind::timedOut, std::move(m)}; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Like InternalError, it has no way to take an underlying error, so a cause can be reported only
// through the message.
class TrackError final : public PelorixError {
public:
    // A new case also needs a branch in the caseName overload for this enum; without one its name
    // prints as empty.
    enum class Kind { state, type, duplicate, capturer, publish, unpublish, timedOut };
    TrackError(Kind kind, std::optional<std::string> message = std::nullopt);
    static TrackError state(std::optional<std::string> m = std::nullopt) { return {Kind::state, std::move(m)}; }
    static TrackError type(std::optional<std::string> m = std::nullopt) { return {Kind::type, std::move(m)}; }
    static TrackError duplicate(std::optional<std::string> m = std::nullopt) { return {Kind::duplicate, std::move(m)}; }
    static TrackError capturer(std::optional<std::string> m = std::nullopt) { return {Kind::capturer, std::move(m)}; }
    static TrackError publish(std::optional<std::string> m = std::nullopt) { return {Kind::publish, std::move(m)}; }
    static TrackError unpublish(std::optional<std::string> m = std::nullopt) { return {Kind::unpublish, std::move(m)}; }
    static TrackError timedOut(std::optional<std::string> m = std::nullopt) { return {Kind::timedOut, std::move(m)}; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// socketError carries only an underlying error, and prints it.
class SignalClientError final : public PelorixError {
public:
    enum class Kind { state, socketError, close, connect, timedOut, serverPingTimedOut };
    // The message and the underlying error are independent here, so a direct call can give both;
    // each factory sets at most one of them.
    SignalClientError(Kind kind, std::optional<std::string> message = std::nullopt, std::exception_ptr rawError = nullptr);
    static SignalClientError state(std::optional<std::string> m = std::nullopt) { return {Kind::state, std::move(m)}; }
    static SignalClientError socketError(std::exception_ptr raw = nullptr) { return {Kind::socketError, std::nullopt, std::move(raw)}; }
    static SignalClientError close(std::optional<std::string> m = std::nullopt) { return {Kind::close, std::move(m)}; }
    static SignalClientError connect(std::optional<std::string> m = std::nullopt) { return {Kind::connect, std::move(m)}; }
    static SignalClientError timedOut(std::optional<std::string> m = std::nullopt) { return {Kind::timedOut, std::move(m)}; }
    static SignalClientError serverPingTimedOut(std::optional<std::string> m = std::nullopt) {
        return {Kind::serverPingTimedOut, std::move(m)};
    }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The two cases differ in what they keep: disconnected stores and prints an underlying error,
// response has only its message.
class NetworkError final : public PelorixError {
public:
    enum class Kind { disconnected, response };
    NetworkError(Kind kind, std::optional<std::string> message = std::nullopt, std::exception_ptr rawError = nullptr);
    static NetworkError disconnected(std::optional<std::string> m = std::nullopt, std::exception_ptr raw = nullptr) {
        return {Kind::disconnected, std::move(m), std::move(raw)};
    }
    static NetworkError response(std::optional<std::string> m = std::nullopt) { return {Kind::response, std::move(m)}; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Has one case, yet keeps the Kind and factory pattern of its siblings, so handlers can treat it
// the same way.
class TransportError final : public PelorixError {
public:
    enum class Kind { timedOut };
    TransportError(Kind kind, std::optional<std::string> message = std::nullopt);
    static TransportError timedOut(std::optional<std::string> m = std::nullopt) { return {Kind::timedOut, std::move(m)}; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The text of any failure: a PelorixError's text form, what() of another std::exception.
std::string errorDescription(const std::exception_ptr& error);

}  // namespace pelorix::sdk
