#pragma once
// The options of one publish call: video or audio publish options.

#include <variant>

#include "Pelorix/Types/Options/AudioPublishOptions.h"
#include "Pelorix/Types/Options/VideoPublishOptions.h"

namespace pelorix::sdk {

using PublishOptions = std::variant<VideoPublishOptions, AudioPublishOptions>;

}  // namespace pelorix::sdk
