/*
 * Groups five permission flags into a small value that can be built at compile time, compared and
 * used as a hash key.
 */
#pragma once

#include <functional>

#include "Pelorix/Support/Hashing.h"

namespace pelorix::sdk {

// What a participant may do. Immutable value; equality and hash over the five fields in order.
struct ParticipantPermissions {
    // With these initializers a default-made value grants nothing and leaves both hidden and
    // recorder off.
    bool canSubscribe = false;
    bool canPublish = false;
    bool canPublishData = false;
    bool hidden = false;
    bool recorder = false;

    constexpr ParticipantPermissions() = default;
    // Since constructors are declared, the type is no aggregate: braces take either no flag or all
    // five, in this order. For example, {true, true, false, false, false} allows subscribing and
    // publishing media but not data.
    constexpr ParticipantPermissions(bool canSubscribe, bool canPublish, bool canPublishData, bool hidden,
                                     bool recorder)
        : canSubscribe(canSubscribe),
          canPublish(canPublish),
          canPublishData(canPublishData),
          hidden(hidden),
          recorder(recorder) {}

    bool operator==(const ParticipantPermissions&) const = default;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::ParticipantPermissions> {
    // Must keep covering the fields that equality compares.
    size_t operator()(const pelorix::sdk::ParticipantPermissions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.canSubscribe);
        pelorix::sdk::hashCombine(seed, value.canPublish);
        pelorix::sdk::hashCombine(seed, value.canPublishData);
        pelorix::sdk::hashCombine(seed, value.hidden);
        pelorix::sdk::hashCombine(seed, value.recorder);
        return seed;
    }
};
