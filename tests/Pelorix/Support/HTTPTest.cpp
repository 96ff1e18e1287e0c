// The refusal text of an HTTP response: a server's one-line reason as it is, anything else (a web
// server's page) as its status and one line.

#include <gtest/gtest.h>

#include "Pelorix/Support/HTTP.h"
#include "support/PlainHttpServer.h"

namespace pelorix::sdk {
namespace {

TEST(HTTPRefusalText, IsTheOneLineReasonOrTheStatusAndOneLineOfTheBody) {
    const std::string longLine(300, 'x');
    // "é" is two bytes: a cut that would fall inside it falls before it.
    const std::string accented = std::string(199, 'a') + "\xC3\xA9" + "tail";
    const struct {
        const char* what;
        HTTP::Response response;
        std::string text;
    } cases[] = {
        {"a server's reason", {401, "Unauthorized", "invalid token: signature mismatch"},
         "invalid token: signature mismatch"},
        {"a reason with its line break", {401, "Unauthorized", "token expired\r\n"}, "token expired"},
        {"success", {200, "OK", "success"}, "success"},
        {"an empty body", {404, "Not Found", ""}, ""},
        {"a page of 13 lines", {404, "Not Found", testing::PlainHttpServer::notFoundPage},
         "HTTP 404 Not Found: <!DOCTYPE HTML>"},
        {"blank lines and spaces first", {502, "Bad Gateway", "\r\n\n   <h1>Bad Gateway</h1>  \r\n<hr>\n"},
         "HTTP 502 Bad Gateway: <h1>Bad Gateway</h1>"},
        {"only blank lines", {500, "Internal Server Error", "\n\n  \n"}, "HTTP 500 Internal Server Error"},
        {"no reason phrase", {404, "", "a\nb"}, "HTTP 404: a"},
        {"a line over the limit", {403, "Forbidden", longLine}, "HTTP 403 Forbidden: " + std::string(200, 'x') + "\u2026"},
        {"a cut inside a character", {403, "Forbidden", accented},
         "HTTP 403 Forbidden: " + std::string(199, 'a') + "\u2026"},
        {"a line at the limit", {401, "Unauthorized", std::string(200, 'y')}, std::string(200, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusalText(c.response), c.text);
    }
}

}  // namespace
}  // namespace pelorix::sdk
