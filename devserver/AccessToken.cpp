/*
 * Builds and checks signed tokens on OpenSSL's HMAC and base64 and on nlohmann's JSON. Both ways
 * of making a token, a first issue and a refresh, serialise their claims and meet in encode(),
 * which signs the encoded header and claims and appends the signature. verify() runs the other
 * way: it splits the text, decodes the parts, recomputes the signature with the same sign(), and
 * only then parses the JSON and judges the claims. The secret is set once at construction and only
 * read afterwards.
 */
#include "devserver/AccessToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Clock.h"

namespace pelorix::devserver {

std::string base64UrlEncode(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL,
    // hence the extra byte. One byte "M" needs 5: "TQ==" and the NUL; the returned length, 4,
    // leaves the NUL out, and stripping the padding gives "TQ".
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64UrlDecode(const std::string& text) {
    std::string s;
    s.reserve(text.size() + 3);
    // The standard alphabet's '+' and '/' and the padding '=' are refused here, so only the
    // unpadded URL form gets through.
    for (char c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
        s.push_back(c);
    }
    // A lone last character carries 6 bits, too few for a byte, so no encoding has this length.
    if (s.size() % 4 == 1) return std::nullopt;
    size_t pad = (4 - s.size() % 4) % 4;
    s.append(pad, '=');
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "TQ" is padded to "TQ==" and yields n
    // = 3; taking off pad = 2 leaves the one byte "M".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

TokenIssuer::TokenIssuer(std::string secret) : secret_(std::move(secret)) {
    if (secret_.empty()) throw std::invalid_argument("the token secret must not be empty");
}

std::string TokenIssuer::sign(const std::string& signingInput) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

std::string TokenIssuer::issue(const std::string& identity, const std::string& name, const std::string& room,
                               double ttlSeconds) const {
    // Must come before the clamp, which lets NaN through to an integer cast that is undefined for
    // it.
    if (std::isnan(ttlSeconds)) throw std::invalid_argument("the token lifetime must be a number");
    // Cut to a year either way, so the expiry is a time the claims' integer can hold.
    const auto limit = static_cast<double>(maxTtlSeconds);
    ttlSeconds = std::clamp(ttlSeconds, -limit, limit);
    auto now = platform::dispatch::Clock::wallNow();
    // The expiry is rounded down to a whole second: now 1000.7 with a ttl of 60 gives 1060.
    nlohmann::ordered_json claims{{"sub", identity},
                                  {"name", name},
                                  {"room", room},
                                  {"exp", static_cast<int64_t>(std::floor(now + ttlSeconds))}};
    return encode(claims.dump());
}

std::string TokenIssuer::refreshed(const TokenClaims& claims, const std::string& participantSid) const {
    nlohmann::ordered_json out{{"sub", claims.identity},
                               {"name", claims.name},
                               {"room", claims.room},
                               {"exp", claims.expiresAt},
                               {"sid", participantSid}};
    return encode(out.dump());
}

std::string TokenIssuer::encode(const std::string& claimsJson) const {
    const nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
    std::string input = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claimsJson);
    return input + "." + base64UrlEncode(sign(input));
}

std::variant<TokenClaims, TokenRefusal> TokenIssuer::verify(const std::optional<std::string>& token) const {
    if (!token || token->empty()) return TokenRefusal{missingText};
    // Exactly two dots are accepted. For "a.b.c", first is 1 and second is 3, so the signed input
    // is "a.b" and the signature "c".
    auto first = token->find('.');
    auto second = first == std::string::npos ? std::string::npos : token->find('.', first + 1);
    if (second == std::string::npos || token->find('.', second + 1) != std::string::npos) {
        return TokenRefusal{malformedText};
    }
    std::string input = token->substr(0, second);
    auto signature = base64UrlDecode(token->substr(second + 1));
    auto header = base64UrlDecode(token->substr(0, first));
    auto payload = base64UrlDecode(token->substr(first + 1, second - first - 1));
    if (!signature || !header || !payload) return TokenRefusal{malformedText};
    // The signature is computed over the text as received, so key order or spacing in the JSON
    // cannot affect the match.
    std::string expected = sign(input);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths have to be
    // equal first; its running time does not depend on where they differ.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return TokenRefusal{signatureText};
    }
    // With exceptions turned off, parse() reports bad JSON as a discarded value, which becomes a
    // refusal.
    auto h = nlohmann::json::parse(*header, nullptr, false);
    auto c = nlohmann::json::parse(*payload, nullptr, false);
    if (h.is_discarded() || c.is_discarded() || !h.is_object() || !c.is_object() || h.value("alg", "") != "HS256") {
        return TokenRefusal{malformedText};
    }
    TokenClaims claims;
    // A claim of the wrong type counts as absent: fatal for "sub", an empty string for the others.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = c.find(key);
        if (it == c.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto identity = text("sub");
    auto exp = c.find("exp");
    if (!identity || identity->empty() || exp == c.end() || !exp->is_number_integer()) return TokenRefusal{malformedText};
    claims.identity = *identity;
    claims.name = text("name").value_or("");
    claims.room = text("room").value_or("");
    claims.participant = text("sid").value_or("");
    claims.expiresAt = exp->get<int64_t>();
    // A token is already refused at the very second of its expiry.
    if (static_cast<double>(claims.expiresAt) <= platform::dispatch::Clock::wallNow()) return TokenRefusal{expiredText};
    if (claims.room.empty()) return TokenRefusal{noRoomText};
    return claims;
}

}  // namespace pelorix::devserver
