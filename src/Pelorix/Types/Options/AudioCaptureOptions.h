/*
 * Holds five audio processing switches that are fixed at construction, and reports two further
 * ones as constants. The accessors feed both readers and the std::hash specialization, which lets
 * the options serve as keys in unordered containers. Equality reads the stored fields directly, so
 * a new stored switch must be added to the constructor, the comparison and the hash together.
 */
#pragma once

#include <functional>

#include "Pelorix/Support/Hashing.h"

namespace pelorix::sdk {

// Audio processing switches of the microphone source. The two experimental switches are always
// off. Equality compares the first five switches; the hash combines all seven.
class AudioCaptureOptions {
public:
    // Every switch defaults to on and is given by position: AudioCaptureOptions(true, false) turns
    // off noise suppression alone.
    AudioCaptureOptions(bool echoCancellation = true, bool noiseSuppression = true, bool autoGainControl = true,
                        bool typingNoiseDetection = true, bool highpassFilter = true)
        : echoCancellation_(echoCancellation),
          noiseSuppression_(noiseSuppression),
          autoGainControl_(autoGainControl),
          typingNoiseDetection_(typingNoiseDetection),
          highpassFilter_(highpassFilter) {}

    bool echoCancellation() const { return echoCancellation_; }
    bool noiseSuppression() const { return noiseSuppression_; }
    bool autoGainControl() const { return autoGainControl_; }
    bool typingNoiseDetection() const { return typingNoiseDetection_; }
    bool highpassFilter() const { return highpassFilter_; }
    // Neither this switch nor the next has a field, so two objects can't differ in them and
    // equality can leave them out.
    bool experimentalNoiseSuppression() const { return false; }
    bool experimentalAutoGainControl() const { return false; }

    bool operator==(const AudioCaptureOptions& other) const {
        return echoCancellation_ == other.echoCancellation_ && noiseSuppression_ == other.noiseSuppression_ &&
               autoGainControl_ == other.autoGainControl_ && typingNoiseDetection_ == other.typingNoiseDetection_ &&
               highpassFilter_ == other.highpassFilter_;
    }

private:
    bool echoCancellation_;
    bool noiseSuppression_;
    bool autoGainControl_;
    bool typingNoiseDetection_;
    bool highpassFilter_;
};

}  // namespace pelorix::sdk

// Stands outside pelorix::sdk because a std template can't be specialized from within an unrelated
// namespace.
template <>
struct std::hash<pelorix::sdk::AudioCaptureOptions> {
    size_t operator()(const pelorix::sdk::AudioCaptureOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombine(seed, value.echoCancellation());
        pelorix::sdk::hashCombine(seed, value.noiseSuppression());
        pelorix::sdk::hashCombine(seed, value.autoGainControl());
        pelorix::sdk::hashCombine(seed, value.typingNoiseDetection());
        pelorix::sdk::hashCombine(seed, value.highpassFilter());
        // The two constants enter every hash alike, so equal options still get equal hashes.
        pelorix::sdk::hashCombine(seed, value.experimentalNoiseSuppression());
        pelorix::sdk::hashCombine(seed, value.experimentalAutoGainControl());
        return seed;
    }
};
