#pragma once

// What an ICC profile says an RGB image's numbers mean, where it says it as a matrix and tone
// curves (what cameras, editors and colord embed for sRGB, Adobe RGB, ProPhoto RGB, Display P3):
// the three colourants in the profile connection space, the device's white, and the three tone
// curves. Two profiles that say the same (colord's sRGB and HP's "sRGB IEC61966-2.1" of 1998,
// bytes apart) give the same colours.

#include <array>
#include <optional>
#include <string>
#include <vector>

struct ColourMeaning {
    std::array<std::array<double, 3>, 3> colourants{};  // red, green, blue: X, Y, Z (D50)
    // The device's white (X, Y, Z) before adaptation to D50, where the profile tells it.
    std::optional<std::array<double, 3>> white;
    std::array<std::vector<double>, 3> curves;  // each sampled at curve_samples points of 0..1
};
constexpr int curve_samples = 64;

// The meaning of an RGB matrix-and-curves profile; nothing for any other profile, or bytes that
// are none.
std::optional<ColourMeaning> rgb_colour_meaning(const std::string& profile);

// The meanings that an image without a profile is taken to have: sRGB, the convention of cameras
// and viewers, or Adobe RGB where its EXIF says so (ColorSpace uncalibrated, InteropIndex R03).
ColourMeaning srgb_meaning();
ColourMeaning adobe_rgb_meaning();

// Whether two meanings give the same colours, within what the profiles' own fixed-point numbers
// hold.
bool same_colour_meaning(const ColourMeaning& a, const ColourMeaning& b);

// Whether libpng refuses to write the profile into a PNG ("known incorrect sRGB profile"): HP's
// sRGB profiles of 1998, whose white point is not adapted.
bool libpng_refuses_profile(const std::string& profile);
