/*
 * Builds the text of each error once, while the error is being constructed. A constructor looks up
 * its case name, lets buildDescription join the parts, and hands the result to the PelorixError
 * base together with the message and, where the type keeps one, the underlying error. The
 * case-name helpers share one name, and the type of the Kind argument picks the overload.
 */
#include "Pelorix/Types/Errors.h"

#include "platform/promises/PromiseError.h"

namespace pelorix::sdk {
namespace {

// A value outside the enumerators falls past the switch to the empty string, so its text starts
// with "InternalError." and no case name. The other overloads do the same.
const char* caseName(InternalError::Kind k) {
    switch (k) {
        case InternalError::Kind::state: return "state";
        case InternalError::Kind::parse: return "parse";
        case InternalError::Kind::convert: return "convert";
        case InternalError::Kind::timeout: return "timeout";
    }
    return "";
}

const char* caseName(EngineError::Kind k) {
    switch (k) {
        case EngineError::Kind::webRTC: return "webRTC";
        case EngineError::Kind::state: return "state";
        case EngineError::Kind::timedOut: return "timedOut";
    }
    return "";
}

const char* caseName(TrackError::Kind k) {
    switch (k) {
        case TrackError::Kind::state: return "state";
        case TrackError::Kind::type: return "type";
        case TrackError::Kind::duplicate: return "duplicate";
        case TrackError::Kind::capturer: return "capturer";
        case TrackError::Kind::publish: return "publish";
        case TrackError::Kind::unpublish: return "unpublish";
        case TrackError::Kind::timedOut: return "timedOut";
    }
    return "";
}

const char* caseName(SignalClientError::Kind k) {
    switch (k) {
        case SignalClientError::Kind::state: return "state";
        case SignalClientError::Kind::socketError: return "socketError";
        case SignalClientError::Kind::close: return "close";
        case SignalClientError::Kind::connect: return "connect";
        case SignalClientError::Kind::timedOut: return "timedOut";
        case SignalClientError::Kind::serverPingTimedOut: return "serverPingTimedOut";
    }
    return "";
}

const char* caseName(NetworkError::Kind k) {
    switch (k) {
        case NetworkError::Kind::disconnected: return "disconnected";
        case NetworkError::Kind::response: return "response";
    }
    return "";
}

}  // namespace

// With "NetworkError", "disconnected", the message "lost" and an error reading "reset", the result
// is "NetworkError.disconnected lost rawError: reset". A present but empty message still adds its
// space; a null error adds neither label nor text.
std::string PelorixError::buildDescription(std::string_view typeName, std::string_view caseName,
                                           const std::optional<std::string>& message,
                                           const std::exception_ptr& rawError) {
    std::string text;
    text.append(typeName).append(".").append(caseName);
    if (message) text.append(" ").append(*message);
    if (rawError) text.append(" rawError: ").append(errorDescription(rawError));
    return text;
}

// Null gives an empty string, so describe() is called only with a real error.
std::string errorDescription(const std::exception_ptr& error) {
    return error ? platform::promises::describe(error) : std::string();
}

// The message is copied into the base, not moved: buildDescription reads it in the same argument
// list, whose evaluation order is unspecified, so a move could empty it first.
InternalError::InternalError(Kind kind, std::optional<std::string> message)
    : PelorixError(buildDescription("InternalError", caseName(kind), message, nullptr), message, nullptr),
      kind_(kind) {}

// The text is built with a null error, so rawError is used once and can be moved. It is stored for
// every kind.
EngineError::EngineError(Kind kind, std::optional<std::string> message, std::exception_ptr rawError)
    : PelorixError(buildDescription("EngineError", caseName(kind), message, nullptr), message, std::move(rawError)),
      kind_(kind) {}

TrackError::TrackError(Kind kind, std::optional<std::string> message)
    : PelorixError(buildDescription("TrackError", caseName(kind), message, nullptr), message, nullptr), kind_(kind) {}

// Every kind stores the underlying error, but only socketError prints it.
SignalClientError::SignalClientError(Kind kind, std::optional<std::string> message, std::exception_ptr rawError)
    : PelorixError(buildDescription("SignalClientError", caseName(kind), message,
                                    kind == Kind::socketError ? rawError : nullptr),
                   message, rawError),
      kind_(kind) {}

// For response the underlying error is dropped, not merely left out of the text: rawError() is
// then null.
NetworkError::NetworkError(Kind kind, std::optional<std::string> message, std::exception_ptr rawError)
    : PelorixError(buildDescription("NetworkError", caseName(kind), message,
                                    kind == Kind::disconnected ? rawError : nullptr),
                   message, kind == Kind::disconnected ? rawError : nullptr),
      kind_(kind) {}

// Kind has a single value, so its name is passed as a literal; a second kind would need a lookup
// here.
TransportError::TransportError(Kind kind, std::optional<std::string> message)
    : PelorixError(buildDescription("TransportError", "timedOut", message, nullptr), message, nullptr), kind_(kind) {}

}  // namespace pelorix::sdk
