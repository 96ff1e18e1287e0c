/*
 * Splits a stream id at its bars by scanning once and keeping the non-empty pieces.
 */
#include "Pelorix/Extensions/StringExtensions.h"

#include <vector>

namespace pelorix::sdk {

std::pair<std::string, std::string> unpack(std::string_view streamId) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // For "PA|TR" start goes 0, 3, 6; 6 exceeds the length 5 and ends the loop.
    while (start <= streamId.size()) {
        size_t end = streamId.find('|', start);
        if (end == std::string_view::npos) end = streamId.size();
        if (end > start) parts.push_back(streamId.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
    return {std::string(streamId), std::string()};
}

}  // namespace pelorix::sdk
