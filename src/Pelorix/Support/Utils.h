#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Pelorix/Types/Dimensions.h"
#include "Pelorix/Types/Options/ConnectOptions.h"
#include "Pelorix/Types/Options/VideoPublishOptions.h"
#include "Pelorix/Types/ReconnectMode.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/foundation/URL.h"
#include "platform/webrtc/RTCRtpEncodingParameters.h"

namespace pelorix::sdk {

// Static helpers that describe the client to the media server and shape the signalling connection
// and the sender encodings. Every operation may run on any thread.
class Utils {
public:
    // The signalling URL (or, with validate, the URL of the validate request): the given URL with
    // the scheme "ws"/"wss" ("http"/"https" with validate), the path's segments cleaned and ending
    // in "rtc" ("validate"), and the query replaced by the client's own query items, every name and
    // value percent-encoded so that no text can add or change a key. A scheme counts as secure
    // whatever its case ("WSS" stays secure). Nothing when the text is no URL.
    static std::optional<platform::foundation::URL> buildUrl(std::string_view url, std::string_view token,
                                                             const std::optional<ConnectOptions>& connectOptions,
                                                             std::optional<ReconnectMode> reconnectMode,
                                                             bool adaptiveStream, bool validate, bool forceSecure);

    // "17" for 17.0.0, "17.0.1", "16.2" for 16.2.0.
    static std::string osVersionString();
    // The hardware model identifier; "iOSSimulator," + the machine name for "i386", "x86_64" and
    // "arm64". Nothing when the device gives no machine name.
    static std::optional<std::string> modelIdentifier();
    // "wifi", "cellular" or "wired" for the interface the current path uses; nothing otherwise.
    static std::optional<std::string> networkTypeString();

    // The debounced form of fnc: each call cancels the pending work item, makes a new one (handed
    // to onCreateWorkItem when given) and schedules it on the queue `wait` seconds later. Copies of
    // the returned function share one slot.
    static std::function<void()> createDebounceFunc(
        std::shared_ptr<platform::dispatch::DispatchQueue> on, double wait,
        std::function<void(const std::shared_ptr<platform::dispatch::DispatchWorkItem>&)> onCreateWorkItem,
        std::function<void()> fnc);

    // The sender encodings of a video track of the given size: one encoding without simulcast, else
    // up to three layers "q", "h", "f" by the track's longer side (>= 960: three, >= 480: two).
    static std::vector<platform::webrtc::RTCRtpEncodingParameters> computeEncodings(
        const Dimensions& dimensions, const std::optional<VideoPublishOptions>& publishOptions, bool isScreenShare);
};

}  // namespace pelorix::sdk
