// Colour profiles compared by what they say: the profiles colord ships, against the meanings an
// image without a profile is given.

#include "image_files/icc_profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string colord_profile(const std::string& name) {
    std::ifstream file("/usr/share/color/icc/colord/" + name + ".icc", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace

TEST(IccProfile, ProfilesOfOneColourSpaceMeanTheSameAndOthersDoNot) {
    if (colord_profile("sRGB").empty()) {
        GTEST_SKIP() << "needs colord's profiles (colord-data)";
    }
    const ColourMeaning srgb = srgb_meaning();
    const ColourMeaning adobe = adobe_rgb_meaning();
    const struct {
        const char* profile;
        const ColourMeaning* same_as;  // nothing: neither sRGB nor Adobe RGB
    } cases[] = {
        {"sRGB", &srgb},
        // A display's calibration (its vcgt) is no part of what the numbers mean.
        {"Bluish", &srgb},
        {"AdobeRGB1998", &adobe},
        {"ProPhotoRGB", nullptr},
        // sRGB's primaries and white, another tone curve.
        {"Rec709", nullptr},
        {"SwappedRedAndGreen", nullptr},
        {"AppleRGB", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const std::optional<ColourMeaning> meaning = rgb_colour_meaning(colord_profile(c.profile));
        ASSERT_TRUE(meaning);
        EXPECT_EQ(same_colour_meaning(*meaning, srgb), c.same_as == &srgb);
        EXPECT_EQ(same_colour_meaning(*meaning, adobe), c.same_as == &adobe);
    }
    EXPECT_FALSE(same_colour_meaning(srgb, adobe));
}

TEST(IccProfile, BytesThatAreNoMatrixProfileMeanNothing) {
    const std::string srgb = colord_profile("sRGB");
    if (srgb.empty()) {
        GTEST_SKIP() << "needs colord's profiles (colord-data)";
    }
    // Cut short in its tag table, cut short in its data, a named-colour profile, no profile.
    for (const std::string& bytes : {srgb.substr(0, 140), srgb.substr(0, srgb.size() / 2),
                                     colord_profile("Crayons"), std::string("not a profile")}) {
        EXPECT_FALSE(rgb_colour_meaning(bytes));
    }
    EXPECT_FALSE(libpng_refuses_profile(srgb));
}
