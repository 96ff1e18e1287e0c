/*
 * Bundles an optional name, an optional encoding and the dtx flag as an immutable value that can
 * be compared and hashed. An absent encoding stays absent in here; the fallback is left to the
 * code that reads it.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Pelorix/Types/AudioEncoding.h"
#include "Pelorix/Types/Options/OptionalHash.h"

namespace pelorix::sdk {

// How one audio track is published. No encoding means AudioEncoding::presetSpeech.
class AudioPublishOptions {
public:
    AudioPublishOptions(std::optional<std::string> name = std::nullopt,
                        std::optional<AudioEncoding> encoding = std::nullopt, bool dtx = true)
        : name_(std::move(name)), encoding_(encoding), dtx_(dtx) {}

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<AudioEncoding>& encoding() const { return encoding_; }
    bool dtx() const { return dtx_; }

    // Absent and explicit values differ: options without an encoding are not equal to options
    // given AudioEncoding::presetSpeech, nor is a missing name equal to an empty one.
    bool operator==(const AudioPublishOptions&) const = default;

private:
    std::optional<std::string> name_;
    std::optional<AudioEncoding> encoding_;
    bool dtx_;
};

}  // namespace pelorix::sdk

template <>
struct std::hash<pelorix::sdk::AudioPublishOptions> {
    // Reads the same three fields that equality compares; keep the two in step.
    size_t operator()(const pelorix::sdk::AudioPublishOptions& value) const noexcept {
        size_t seed = 0;
        pelorix::sdk::hashCombineOptional(seed, value.name());
        pelorix::sdk::hashCombineOptional(seed, value.encoding());
        pelorix::sdk::hashCombine(seed, value.dtx());
        return seed;
    }
};
