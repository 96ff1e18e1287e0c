/*
 * Checks that signed access tokens carry their claims through issue and verify, that bad ones are
 * refused with a fixed text, and that base64url text and request targets decode exactly. A token
 * string goes from issue or refreshed into verify, which answers with either TokenClaims or
 * TokenRefusal, so tests look at the alternative before they read it. Signatures depend on the
 * issuer's secret, and expiry depends on the shared Clock, which the time tests replace with a
 * manual one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "devserver/AccessToken.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/Clock.h"

namespace pelorix::devserver {
namespace {

TEST(AccessToken, IssuedTokenVerifiesWithItsClaims) {
    TokenIssuer issuer("secret");
    auto verdict = issuer.verify(issuer.issue("alice", "Alice A", "room-1", 60));
    ASSERT_TRUE(std::holds_alternative<TokenClaims>(verdict));
    const auto& claims = std::get<TokenClaims>(verdict);
    EXPECT_EQ(claims.identity, "alice");
    EXPECT_EQ(claims.name, "Alice A");
    EXPECT_EQ(claims.room, "room-1");
}

TEST(AccessToken, ARefreshedTokenNamesTheParticipantAndKeepsTheRest) {
    TokenIssuer issuer("secret");
    auto issued = std::get<TokenClaims>(issuer.verify(issuer.issue("alice", "Alice A", "room-1", 60)));
    EXPECT_EQ(issued.participant, "") << "an issued token names no participant";
    auto verdict = issuer.verify(issuer.refreshed(issued, "PA_7"));
    ASSERT_TRUE(std::holds_alternative<TokenClaims>(verdict));
    // Copying the claims and changing one field lets the comparison cover all the others.
    auto expected = issued;
    expected.participant = "PA_7";
    EXPECT_EQ(std::get<TokenClaims>(verdict), expected);
    EXPECT_EQ(std::get<TokenRefusal>(TokenIssuer("other").verify(issuer.refreshed(issued, "PA_7"))).text,
              TokenIssuer::signatureText);
}

TEST(AccessToken, ExpiresOnTheClock) {
    platform::dispatch::ScopedManualClock clock;
    TokenIssuer issuer("secret");
    auto token = issuer.issue("alice", "A", "r", 30);
    EXPECT_TRUE(std::holds_alternative<TokenClaims>(issuer.verify(token)));
    // One second past the lifetime of 30.
    clock.advance(31);
    EXPECT_EQ(std::get<TokenRefusal>(issuer.verify(token)).text, TokenIssuer::expiredText);
}

// Whatever lifetime a caller asks for, the expiry is a time the claims can hold: beyond a year
// either way it is cut to a year, and a lifetime that is not a number is refused.
TEST(AccessToken, ALifetimeBeyondAYearIsCutToAYear) {
    platform::dispatch::ScopedManualClock clock;
    TokenIssuer issuer("secret");
    // The manual clock stands still, so this one reading holds for all cases below.
    const double now = platform::dispatch::Clock::wallNow();
    const double year = static_cast<double>(TokenIssuer::maxTtlSeconds);
    const struct {
        double ttl;
        double expiresIn;  // from now, in seconds; not positive: refused as expired
    } cases[] = {
        {60, 60},     {year, year},    {year + 1, year},
        {1e20, year}, {1e300, year},   {std::numeric_limits<double>::infinity(), year},
        {-60, -60},   {-1e300, -year}, {-std::numeric_limits<double>::infinity(), -year},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl);
        auto token = issuer.issue("alice", "A", "r", c.ttl);
        // The claims are the middle of three parts, between the first and the last dot.
        auto payload = base64UrlDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
        ASSERT_TRUE(payload);
        // The expiry is stored in whole seconds, so the expected time is truncated in the same
        // way. A value such as 1e300 would not fit an int64_t unless it were cut first.
        EXPECT_EQ(nlohmann::json::parse(*payload).at("exp").get<int64_t>(), static_cast<int64_t>(now + c.expiresIn));
        auto verdict = issuer.verify(token);
        if (c.expiresIn > 0) {
            EXPECT_TRUE(std::holds_alternative<TokenClaims>(verdict));
        } else {
            ASSERT_TRUE(std::holds_alternative<TokenRefusal>(verdict));
            EXPECT_EQ(std::get<TokenRefusal>(verdict).text, TokenIssuer::expiredText);
        }
    }
    // NaN compares as neither above nor below a limit, so it cannot be cut to one and is thrown
    // out instead.
    EXPECT_THROW(issuer.issue("alice", "A", "r", std::nan("")), std::invalid_argument);
}

TEST(AccessToken, RefusesWithTheReason) {
    TokenIssuer issuer("secret");
    std::string good = issuer.issue("alice", "A", "r");
    auto dot = good.find('.');
    // Header and signature stay those of the good token while the claims are exchanged. The expiry
    // lies far ahead, so only the signature can be the reason for the refusal.
    std::string tamperedClaims =
        good.substr(0, dot + 1) + base64UrlEncode(R"({"sub":"mallory","name":"M","room":"r","exp":9999999999})") +
        good.substr(good.rfind('.'));
    struct Case {
        std::optional<std::string> token;
        const char* text;
    };
    std::vector<Case> cases{
        {std::nullopt, TokenIssuer::missingText},
        {std::string(), TokenIssuer::missingText},
        {"no-dots", TokenIssuer::malformedText},
        {"a.b.c.d", TokenIssuer::malformedText},
        {"!!.??.**", TokenIssuer::malformedText},
        {TokenIssuer("other").issue("alice", "A", "r"), TokenIssuer::signatureText},
        {tamperedClaims, TokenIssuer::signatureText},
        {issuer.issue("alice", "A", ""), TokenIssuer::noRoomText},
    };
    for (const auto& c : cases) {
        auto verdict = issuer.verify(c.token);
        ASSERT_TRUE(std::holds_alternative<TokenRefusal>(verdict)) << c.token.value_or("<none>");
        EXPECT_EQ(std::get<TokenRefusal>(verdict).text, c.text) << c.token.value_or("<none>");
    }
}

TEST(AccessToken, EmptySecretIsRejected) { EXPECT_THROW(TokenIssuer(""), std::invalid_argument); }

TEST(AccessToken, Base64UrlRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 0 to 5 cover each remainder modulo 3 twice, and so each form that the last group can
    // take.
    for (size_t n = 0; n <= 5; ++n) EXPECT_EQ(base64UrlDecode(base64UrlEncode(all.substr(0, n))), all.substr(0, n));
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(all)), all);
    EXPECT_FALSE(base64UrlDecode("a=b"));
}

TEST(DevServerTarget, QueryKeepsOrderAndDecodes) {
    // "%2B" becomes a plus sign, while "flag" and "empty=" both give an empty value.
    auto t = parseTarget("/a%20b/rtc?access_token=x%2By&protocol=8&flag&empty=");
    EXPECT_EQ(t.path, "/a b/rtc");
    QueryItems expected{{"access_token", "x+y"}, {"protocol", "8"}, {"flag", ""}, {"empty", ""}};
    EXPECT_EQ(t.query, expected);
}

}  // namespace
}  // namespace pelorix::devserver
