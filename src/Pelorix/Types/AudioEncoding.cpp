/*
 * Builds the preset list on the first call and hands each caller a reference to that same vector.
 */
#include "Pelorix/Types/AudioEncoding.h"

namespace pelorix::sdk {

const std::vector<AudioEncoding>& AudioEncoding::presets() {
    static const std::vector<AudioEncoding> list{
        presetTelephone,   presetSpeech,           presetMusic,
        presetMusicStereo, presetMusicHighQuality, presetMusicHighQualityStereo};
    return list;
}

}  // namespace pelorix::sdk
