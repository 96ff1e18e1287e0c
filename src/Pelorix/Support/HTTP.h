#pragma once
// A single HTTP GET (http or https), used to read the server's refusal text from the validate URL.
// The request runs with a 5 s time limit and asks every cache on the way to revalidate; https
// verifies the server as WebSocket does. The status and the body are handed back whatever the status.
//
// Threads: the request is set up on the queue given to get(); the promise settles on the I/O
// thread, so continuations name their own queue.

#include <cstddef>
#include <memory>
#include <string>

#include "Pelorix/Support/PromiseHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

class HTTP final : public std::enable_shared_from_this<HTTP> {
public:
    static constexpr double requestTimeout = 5.0;

    struct Response {
        unsigned status = 0;  // e.g. 404
        std::string reason;   // the status line's text, e.g. "Not Found"
        std::string body;     // its bytes (possibly none)
    };

    HTTP() = default;

    // The response, whatever its status. Fails with the network's error (std::system_error), or
    // InternalError.parse for a URL that is not an http/https URL.
    Promise<Response> get(std::shared_ptr<platform::dispatch::DispatchQueue> queue, const std::string& url);
};

// A refusal answered over HTTP, as the one line an error message carries: a body of one line (a
// server's plain-text reason, at most `refusalLineLimit` bytes) as it is, without a final line
// break; any other body, such as a web server's HTML page, as "HTTP <status> <reason>: " and the
// body's first non-blank line, trimmed and cut to that length.
inline constexpr size_t refusalLineLimit = 200;
std::string refusalText(const HTTP::Response& response);

}  // namespace pelorix::sdk
