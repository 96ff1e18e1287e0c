#pragma once
// A string drawn into an image: the text's own size with the attributes unless a size is given,
// drawn from the origin with the attributes. Safe on any thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/CGGeometry.h"
#include "platform/uikit/NSStringDrawing.h"
#include "platform/uikit/UIImage.h"

namespace olvex::callmodule {

// Null when the size is empty (an empty text without a size) or too large for an image.
std::shared_ptr<platform::uikit::UIImage> image(const std::string& text,
                                                const std::optional<platform::uikit::NSStringAttributes>& attributes,
                                                const std::optional<platform::uikit::CGSize>& size);

}  // namespace olvex::callmodule
