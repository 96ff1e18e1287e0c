/*
 * Helpers for connecting and publishing: they build the signalling URL, debounce a function and
 * choose the encodings for a video track. buildUrl() gathers its device facts from
 * osVersionString(), modelIdentifier() and networkTypeString(), and leaves out a query item when
 * the last two have no value. computeEncodings() works from the track's dimensions and the publish
 * options, falling back to suggested presets and default layers where the options are silent. The
 * debounced function is the one result that carries state between calls, in a slot guarded by a
 * mutex.
 */
#include "Pelorix/Support/Utils.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "Pelorix/Support/ClientInfo.h"
#include "Pelorix/Support/ConnectivityListener.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/OS.h"
#include "Pelorix/Types/VideoParameters.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/URLComponents.h"

namespace pelorix::sdk {

using platform::foundation::URL;
using platform::foundation::URLComponents;
using platform::foundation::URLQueryItem;

std::optional<URL> Utils::buildUrl(std::string_view url, std::string_view token,
                                   const std::optional<ConnectOptions>& connectOptions,
                                   std::optional<ReconnectMode> reconnectMode, bool adaptiveStream, bool validate,
                                   bool forceSecure) {
    const ConnectOptions options = connectOptions ? *connectOptions : ConnectOptions();

    auto parsed = URL::parse(url);
    if (!parsed) return std::nullopt;
    auto components = URLComponents::fromURL(*parsed);
    if (!components) return std::nullopt;

    // forceSecure can raise a plain URL to a secure one but never lowers a secure one.
    bool secure = parsed->isSecure() || forceSecure;
    if (validate) {
        components->setScheme(secure ? "https" : "http");
    } else {
        components->setScheme(secure ? "wss" : "ws");
    }

    std::vector<std::string> segments;
    for (auto& component : parsed->pathComponents()) {
        if (!component.empty() && component != "/") segments.push_back(std::move(component));
    }
    // A final "rtc" or "validate" is dropped so that a URL already naming an endpoint doesn't get
    // it twice: "/a/rtc" becomes "/a/validate" when validating, and "/a" becomes "/a/rtc". A path
    // with a trailing slash counts as a directory and keeps its last segment.
    if (!parsed->hasDirectoryPath() && !segments.empty() &&
        (segments.back() == "rtc" || segments.back() == "validate")) {
        segments.pop_back();
    }
    segments.emplace_back(validate ? "validate" : "rtc");
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    components->setPath(path);

    std::vector<URLQueryItem> items;
    items.push_back({"access_token", std::string(token)});
    items.push_back({"protocol", toString(options.protocolVersion())});
    items.push_back({"sdk", std::string(clientKindToken)});
    items.push_back({"version", std::string(clientVersion)});
    items.push_back({"os", std::string(toString(OS::iOS))});
    items.push_back({"os_version", osVersionString()});
    if (auto model = modelIdentifier()) items.push_back({"device_model", *model});
    if (auto network = networkTypeString()) items.push_back({"network", *network});
    // Just quick mode gives "1"; an absent mode compares unequal and gives "0", like any other
    // mode.
    items.push_back({"reconnect", reconnectMode == ReconnectMode::quick ? "1" : "0"});
    items.push_back({"auto_subscribe", options.autoSubscribe() ? "1" : "0"});
    items.push_back({"adaptive_stream", adaptiveStream ? "1" : "0"});
    if (options.publishOnlyMode()) items.push_back({"publish", *options.publishOnlyMode()});
    components->setQueryItems(items);

    return components->url();
}

std::string Utils::osVersionString() {
    auto version = platform::foundation::DeviceInfo::provider()->operatingSystemVersion();
    std::string text = std::to_string(version.majorVersion);
    // The minor number is also written when it is zero but a patch follows, so that the patch
    // can't be read as the minor: 17.0.0 gives "17", 17.2.0 gives "17.2" and 17.0.1 gives
    // "17.0.1".
    if (version.minorVersion != 0 || version.patchVersion != 0) text += "." + std::to_string(version.minorVersion);
    if (version.patchVersion != 0) text += "." + std::to_string(version.patchVersion);
    return text;
}

std::optional<std::string> Utils::modelIdentifier() {
    std::string machine = platform::foundation::DeviceInfo::provider()->machineName();
    // Only the bytes up to the first zero byte count, as in the kernel's fixed-size field.
    machine = machine.substr(0, machine.find('\0'));
    if (machine.empty()) return std::nullopt;
    // A bare processor architecture in place of a device model marks a simulator, so "arm64" is
    // reported as "iOSSimulator,arm64".
    if (machine == "i386" || machine == "x86_64" || machine == "arm64") return "iOSSimulator," + machine;
    return machine;
}

std::optional<std::string> Utils::networkTypeString() {
    using platform::network::InterfaceType;
    auto type = ConnectivityListener::shared().activeInterfaceType();
    if (!type) return std::nullopt;
    switch (*type) {
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::wiredEthernet: return "wired";
        case InterfaceType::loopback:
        case InterfaceType::other: return std::nullopt;
    }
    return std::nullopt;
}

// Each call of the returned function cancels the item from the call before and schedules a new
// one, so fnc runs once calls have paused for wait seconds. Calls at 0, 0.1 and 0.2 with a wait of
// 0.5 lead to one run at about 0.7. Copies of the returned function share the slot and therefore
// debounce together.
std::function<void()> Utils::createDebounceFunc(
    std::shared_ptr<platform::dispatch::DispatchQueue> on, double wait,
    std::function<void(const std::shared_ptr<platform::dispatch::DispatchWorkItem>&)> onCreateWorkItem,
    std::function<void()> fnc) {
    struct Slot {
        platform::Mutex mutex;
        std::shared_ptr<platform::dispatch::DispatchWorkItem> item GUARDED_BY(mutex);
    };
    auto slot = std::make_shared<Slot>();
    return [slot, queue = std::move(on), wait, onCreateWorkItem = std::move(onCreateWorkItem), fnc = std::move(fnc)] {
        // A fresh item is needed every time because a cancelled one stays cancelled.
        auto item = std::make_shared<platform::dispatch::DispatchWorkItem>(fnc);
        {
            std::lock_guard lock(slot->mutex);
            if (slot->item) slot->item->cancel();
            slot->item = item;
        }
        // The lock is released by now, so the callback doesn't run under it. The callback receives
        // the item before it is queued and can still cancel it.
        if (onCreateWorkItem) onCreateWorkItem(item);
        queue->asyncAfter(wait, item);
    };
}

namespace {

std::string describe(const std::vector<VideoParameters>& layers) {
    std::string text = "[";
    for (size_t i = 0; i < layers.size(); ++i) {
        if (i > 0) text += ", ";
        text += layers[i].description();
    }
    return text + "]";
}

}  // namespace

std::vector<platform::webrtc::RTCRtpEncodingParameters> Utils::computeEncodings(
    const Dimensions& dimensions, const std::optional<VideoPublishOptions>& publishOptions, bool isScreenShare) {
    const VideoPublishOptions options = publishOptions.value_or(VideoPublishOptions());

    std::optional<VideoEncoding> encoding = isScreenShare ? options.screenShareEncoding() : options.encoding();
    // An encoding set in the options wins; the dimensions decide only when there is none.
    if (!encoding) {
        encoding = dimensions.computeSuggestedPreset(dimensions.computeSuggestedPresets(isScreenShare));
    }

    if (!options.simulcast()) {
        platform::webrtc::RTCRtpEncodingParameters single;
        single.isActive = true;
        single.scaleResolutionDownBy = 1.0;
        // The encoding's values are wider than the int fields, and a plain cast could turn a large
        // bitrate into a negative one. With a 32-bit int, 3000000000 becomes 2147483647.
        auto clampToInt = [](int64_t value) {
            return static_cast<int>(
                std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        };
        single.maxBitrateBps = clampToInt(encoding->maxBitrate);
        single.maxFramerate = clampToInt(encoding->maxFps);
        return {single};
    }

    VideoParameters original(dimensions, *encoding);
    std::vector<VideoParameters> preferred =
        isScreenShare ? options.screenShareSimulcastLayers() : options.simulcastLayers();
    if (preferred.empty()) preferred = original.defaultSimulcastLayers(isScreenShare);
    // The selection below takes layers by position, so they must be in ascending order, whatever
    // order the options gave.
    std::stable_sort(preferred.begin(), preferred.end());

    logFor<Utils>("Using presets: " + describe(preferred) + ", count: " + std::to_string(preferred.size()) +
                  " isScreenShare: " + (isScreenShare ? "true" : "false"));

    // front() needs a non-empty list, so defaultSimulcastLayers() must supply at least one layer
    // when the options have none.
    const VideoParameters& lowest = preferred.front();
    std::optional<VideoParameters> middle;
    if (preferred.size() >= 2) middle = preferred[1];

    // The longer side sets the number of layers, so portrait and landscape are treated alike. With
    // two presets, 1280x720 gets three layers, 640x360 gets the lowest and the original, and
    // 320x180 just the original. A large video with a single preset falls through to two layers,
    // and presets after the second are not used.
    int32_t longer = std::max(dimensions.width, dimensions.height);
    std::vector<std::optional<VideoParameters>> layers;
    if (longer >= 960 && middle) {
        layers = {lowest, middle, original};
    } else if (longer >= 480) {
        layers = {lowest, original};
    } else {
        layers = {original};
    }
    return dimensions.encodings(layers);
}

}  // namespace pelorix::sdk
