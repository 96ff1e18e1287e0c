#pragma once
// A single HTTP GET (http or https), used to read the server's refusal text from the validate URL.
// The request runs with a 5 s time limit and asks every cache on the way to revalidate; https
// verifies the server as WebSocket does. The body is handed back whatever the status code.
//
// Threads: the request is set up on the queue given to get(); the promise settles on the I/O
// thread, so continuations name their own queue.

#include <memory>
#include <string>

#include "Pelorix/Support/PromiseHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelorix::sdk {

class HTTP final : public std::enable_shared_from_this<HTTP> {
public:
    static constexpr double requestTimeout = 5.0;

    HTTP() = default;

    // The body's bytes (possibly none). Fails with the network's error (std::system_error), or
    // InternalError.parse for a URL that is not an http/https URL.
    Promise<std::string> get(std::shared_ptr<platform::dispatch::DispatchQueue> queue, const std::string& url);
};

}  // namespace pelorix::sdk
