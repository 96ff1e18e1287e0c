#pragma once

#include <optional>
#include <string>

namespace pelorix::sdk {

// An identity with an optional publish text.
struct Identity {
    std::string identity;
    std::optional<std::string> publish;

    Identity(std::string identity, std::optional<std::string> publish)
        : identity(std::move(identity)), publish(std::move(publish)) {}
};

}  // namespace pelorix::sdk
