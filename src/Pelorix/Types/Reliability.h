#pragma once

#include "Pelorix/Support/RawValue.h"

namespace pelorix::sdk {

// How a data message is sent: on the ordered, retransmitting "_reliable" channel or on the
// "_lossy" channel without retransmission.
enum class Reliability { reliable = 0, lossy = 1 };

template <>
struct RawValueRange<Reliability> {
    static constexpr int64_t min = 0;
    static constexpr int64_t max = 1;
};

}  // namespace pelorix::sdk
