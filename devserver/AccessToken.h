#pragma once
// Access tokens that the development server issues and accepts: HMAC-SHA256-signed tokens in the
// compact JWT form (header.claims.signature, base64url) naming the participant's identity, display
// name and room, with an expiry. The secret comes from the server's settings. A token the server
// hands a participant's client once it has joined also names the participant (its sid): the client
// resumes with it, so the resume finds that participant and no other of the same identity.
//
// Thread-safe: an issuer holds only its secret.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pelorix::devserver {

struct TokenClaims {
    std::string identity;
    std::string name;
    std::string room;
    int64_t expiresAt = 0;  // seconds since the Unix epoch
    std::string participant;  // the sid a refreshed token was made for; empty in an issued one
    bool operator==(const TokenClaims&) const = default;
};

// Why a token was refused; `text` is what the validate endpoint answers.
struct TokenRefusal {
    std::string text;
    bool operator==(const TokenRefusal&) const = default;
};

class TokenIssuer {
public:
    static constexpr const char* missingText = "no access token given";
    static constexpr const char* malformedText = "invalid access token: malformed";
    static constexpr const char* signatureText = "invalid access token: signature does not match";
    static constexpr const char* expiredText = "invalid access token: expired";
    static constexpr const char* noRoomText = "invalid access token: no room granted";

    // Throws std::invalid_argument for an empty secret.
    explicit TokenIssuer(std::string secret);

    // The longest lifetime of an issued token: a year.
    static constexpr int64_t maxTtlSeconds = 365 * 24 * 3600;

    // A token valid for `ttlSeconds` from now (the dispatch layer's wall clock); a negative ttl
    // makes one that has already expired. A ttl beyond maxTtlSeconds either way is cut to it.
    // Throws std::invalid_argument for a ttl that is not a number.
    std::string issue(const std::string& identity, const std::string& name, const std::string& room,
                      double ttlSeconds = 3600.0) const;

    // The claims with `participantSid` as the participant, signed: what a joined client is handed in
    // place of its token. The expiry stays.
    std::string refreshed(const TokenClaims& claims, const std::string& participantSid) const;

    // The claims of a token this issuer signed and that has not expired, else why not.
    std::variant<TokenClaims, TokenRefusal> verify(const std::optional<std::string>& token) const;

private:
    std::string sign(const std::string& signingInput) const;
    std::string encode(const std::string& claimsJson) const;
    std::string secret_;
};

std::string base64UrlEncode(const std::string& bytes);
std::optional<std::string> base64UrlDecode(const std::string& text);

}  // namespace pelorix::devserver
