#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pelorix::sdk {

// Splits a media-stream id "participantSid|trackSid" into its two parts. Empty parts are dropped;
// when exactly two parts remain they are the result, otherwise (the whole text, "").
std::pair<std::string, std::string> unpack(std::string_view streamId);

}  // namespace pelorix::sdk
