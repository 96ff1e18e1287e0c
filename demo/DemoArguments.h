#pragma once
// The demo's command line: what it accepts, its usage text, and the parse that turns argv into
// arguments or a clear refusal.

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pelorix::demo {

struct DemoArguments {
    // Remote mode when set (both or neither): join that server instead of the scripted call.
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool verbose = false;
    bool rooms = false;  // the scripted call of two rooms without the call providers
    bool help = false;
    bool media = true;  // remote mode: publish the synthetic camera and microphone
    // Remote mode: seconds to stay in the call; infinity stays until SIGINT or SIGTERM.
    double stay = 5.0;
    std::string send = "hello from pelorix-demo";

    static constexpr double forever = std::numeric_limits<double>::infinity();
};

// The text `--help` prints.
std::string usageText();

// The arguments, or a one-line reason why they are refused (`error`). Never exits.
struct ParsedArguments {
    DemoArguments arguments;
    std::optional<std::string> error;
};
ParsedArguments parseArguments(const std::vector<std::string>& args);

}  // namespace pelorix::demo
