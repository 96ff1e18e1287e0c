/*
 * Holds the optional name given to one data publish as a plain value, with field-wise equality and
 * a hash over the same field, so that equal options can serve as one key in unordered containers.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Pelorix/Types/Options/OptionalHash.h"

namespace pelorix::sdk {

class DataPublishOptions {
public:
    // Being explicit, it keeps a bare optional string from turning into options by implicit
    // conversion.
    explicit DataPublishOptions(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}

    const std::optional<std::string>& name() const { return name_; }

    bool operator==(const DataPublishOptions&) const = default;

private:
    std::optional<std::string> name_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::DataPublishOptions> {
    size_t operator()(const pelorix::sdk::DataPublishOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombineOptional(seed, value.name());
        return seed;
    }
};
