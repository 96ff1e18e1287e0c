// Uses the room client and the call provider through their installed headers and libraries.

#include <cstdio>

#include <opencv2/core.hpp>

#include "OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h"
#include "Pelorix/Core/Room.h"
#include "platform/coreimage/CIImage.h"

int main() {
    auto room = pelorix::sdk::Room::make();
    const bool disconnected = room->connectionState() == pelorix::sdk::ConnectionState::disconnected();
    std::printf("%s\n", room->description().c_str());

    auto image = platform::coreimage::CIImage::fromMat(cv::Mat(16, 16, CV_8UC4, cv::Scalar(10, 20, 30, 255)));
    auto blurred = image ? olvex::callmodule::blurredBackground(*image) : std::nullopt;
    std::printf("blurred: %s\n", blurred ? "yes" : "no");
    return disconnected && blurred ? 0 : 1;
}
