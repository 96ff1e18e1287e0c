/*
 * Turns a simulcast quality into lowercase text, with "low" for values outside the enumerators.
 */
#include "Pelorix/Types/VideoQuality.h"

namespace pelorix::sdk {

std::string_view toString(VideoQuality quality) {
    switch (quality) {
        case VideoQuality::low: return "low";
        case VideoQuality::medium: return "medium";
        case VideoQuality::high: return "high";
    }
    return "low";
}

}  // namespace pelorix::sdk
