/*
 * Bundles five nested option values and five switches into one value that is filled by the
 * constructor and afterwards read through const accessors. Equality and hash cover the same ten
 * fields, which is what lets equal options act as one key in an unordered container. A new field
 * is picked up by the defaulted equality on its own, but has to be added by hand to the
 * constructor, the accessors and the hash.
 */
#pragma once

#include <functional>

#include "Pelorix/Types/Options/AudioCaptureOptions.h"
#include "Pelorix/Types/Options/AudioPublishOptions.h"
#include "Pelorix/Types/Options/CameraCaptureOptions.h"
#include "Pelorix/Types/Options/ScreenShareCaptureOptions.h"
#include "Pelorix/Types/Options/VideoPublishOptions.h"

namespace pelorix::sdk {

// Room-wide switches and the default capture and publish options of the local participant.
class RoomOptions {
public:
    // Every argument has a default, so RoomOptions() is valid, and a lone CameraCaptureOptions
    // converts implicitly. The arguments are positional and the last five are all bools, so the
    // compiler cannot notice two switches in the wrong order: a single true after the five option
    // values sets adaptiveStream, and a second one sets dynacast.
    RoomOptions(CameraCaptureOptions defaultCameraCaptureOptions = CameraCaptureOptions(),
                ScreenShareCaptureOptions defaultScreenShareCaptureOptions = ScreenShareCaptureOptions(),
                AudioCaptureOptions defaultAudioCaptureOptions = AudioCaptureOptions(),
                VideoPublishOptions defaultVideoPublishOptions = VideoPublishOptions(),
                AudioPublishOptions defaultAudioPublishOptions = AudioPublishOptions(), bool adaptiveStream = false,
                bool dynacast = false, bool stopLocalTrackOnUnpublish = true,
                bool suspendLocalVideoTracksInBackground = true, bool reportStats = false)
        : defaultCameraCaptureOptions_(std::move(defaultCameraCaptureOptions)),
          defaultScreenShareCaptureOptions_(defaultScreenShareCaptureOptions),
          defaultAudioCaptureOptions_(defaultAudioCaptureOptions),
          defaultVideoPublishOptions_(std::move(defaultVideoPublishOptions)),
          defaultAudioPublishOptions_(std::move(defaultAudioPublishOptions)),
          adaptiveStream_(adaptiveStream),
          dynacast_(dynacast),
          stopLocalTrackOnUnpublish_(stopLocalTrackOnUnpublish),
          suspendLocalVideoTracksInBackground_(suspendLocalVideoTracksInBackground),
          reportStats_(reportStats) {}

    // The five option accessors return references into this object. They must not outlive it, so
    // copy the value when the RoomOptions is a temporary.
    const CameraCaptureOptions& defaultCameraCaptureOptions() const { return defaultCameraCaptureOptions_; }
    const ScreenShareCaptureOptions& defaultScreenShareCaptureOptions() const {
        return defaultScreenShareCaptureOptions_;
    }
    const AudioCaptureOptions& defaultAudioCaptureOptions() const { return defaultAudioCaptureOptions_; }
    const VideoPublishOptions& defaultVideoPublishOptions() const { return defaultVideoPublishOptions_; }
    const AudioPublishOptions& defaultAudioPublishOptions() const { return defaultAudioPublishOptions_; }
    bool adaptiveStream() const { return adaptiveStream_; }
    bool dynacast() const { return dynacast_; }
    bool stopLocalTrackOnUnpublish() const { return stopLocalTrackOnUnpublish_; }
    bool suspendLocalVideoTracksInBackground() const { return suspendLocalVideoTracksInBackground_; }
    bool reportStats() const { return reportStats_; }

    // Relies on each nested type having its own equality; if one lost it, this operator would
    // become deleted and comparisons would stop compiling.
    bool operator==(const RoomOptions&) const = default;

private:
    CameraCaptureOptions defaultCameraCaptureOptions_;
    ScreenShareCaptureOptions defaultScreenShareCaptureOptions_;
    AudioCaptureOptions defaultAudioCaptureOptions_;
    VideoPublishOptions defaultVideoPublishOptions_;
    AudioPublishOptions defaultAudioPublishOptions_;
    // The switches have no initializers here, so any further constructor has to set all five or
    // leave them indeterminate.
    bool adaptiveStream_;
    bool dynacast_;
    bool stopLocalTrackOnUnpublish_;
    bool suspendLocalVideoTracksInBackground_;
    bool reportStats_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::RoomOptions> {
    // Because of noexcept, an exception thrown while hashing a nested value would end the program
    // instead of reaching the caller.
    size_t operator()(const pelorix::sdk::RoomOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.defaultCameraCaptureOptions());
        pelorix::sdk::hashCombine(seed, value.defaultScreenShareCaptureOptions());
        pelorix::sdk::hashCombine(seed, value.defaultAudioCaptureOptions());
        pelorix::sdk::hashCombine(seed, value.defaultVideoPublishOptions());
        pelorix::sdk::hashCombine(seed, value.defaultAudioPublishOptions());
        pelorix::sdk::hashCombine(seed, value.adaptiveStream());
        pelorix::sdk::hashCombine(seed, value.dynacast());
        pelorix::sdk::hashCombine(seed, value.stopLocalTrackOnUnpublish());
        pelorix::sdk::hashCombine(seed, value.suspendLocalVideoTracksInBackground());
        pelorix::sdk::hashCombine(seed, value.reportStats());
        return seed;
    }
};
