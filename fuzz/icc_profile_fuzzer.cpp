// Any bytes as a frame's colour profile: reading its meaning reads only within them and never
// fails in any other way than finding none; a meaning found has three whole tone curves and
// compares with sRGB's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image_files/icc_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string profile(reinterpret_cast<const char*>(data), size);
    libpng_refuses_profile(profile);
    const std::optional<ColourMeaning> meaning = rgb_colour_meaning(profile);
    if (!meaning) {
        return 0;
    }
    for (const std::vector<double>& curve : meaning->curves) {
        if (curve.size() != static_cast<std::size_t>(curve_samples)) {
            std::abort();
        }
    }
    same_colour_meaning(*meaning, srgb_meaning());
    return 0;
}
