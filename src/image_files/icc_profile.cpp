// An ICC profile's colourants, white and tone curves, read from its tag table.

#include "image_files/icc_profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image_files/file_bytes.h"

namespace {

constexpr std::size_t header_size = 128;
constexpr std::uint64_t max_tags = 200;

using Xyz = std::array<double, 3>;

double s15_fixed16(const std::string& bytes, std::size_t at) {
    return static_cast<double>(static_cast<std::int32_t>(number_in(bytes, at, 4, false))) / 65536.0;
}

// The tag's data, by its signature; empty where it has none or it lies outside the profile.
std::string tag_data(const std::string& profile, const std::string& signature) {
    const std::uint64_t count = number_in(profile, header_size, 4, false);
    if (count > max_tags) {
        return "";
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t entry = header_size + 4 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > profile.size()) {
            return "";
        }
        if (profile.compare(entry, 4, signature) != 0) {
            continue;
        }
        const std::uint64_t offset = number_in(profile, entry + 4, 4, false);
        const std::uint64_t size = number_in(profile, entry + 8, 4, false);
        if (offset > profile.size() || size > profile.size() - offset) {
            return "";
        }
        return profile.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    }
    return "";
}

std::optional<Xyz> xyz_tag(const std::string& profile, const std::string& signature) {
    const std::string data = tag_data(profile, signature);
    if (data.size() < 20 || data.compare(0, 4, "XYZ ") != 0) {
        return std::nullopt;
    }
    return Xyz{s15_fixed16(data, 8), s15_fixed16(data, 12), s15_fixed16(data, 16)};
}

// A tone curve's values at curve_samples points of 0..1.
template <typename Curve>
std::vector<double> sampled(const Curve& curve) {
    std::vector<double> samples;
    for (int i = 0; i < curve_samples; ++i) {
        samples.push_back(curve(static_cast<double>(i) / (curve_samples - 1)));
    }
    return samples;
}

// A tone curve, sampled: a 'curv' table or gamma, or a 'para' function.
std::optional<std::vector<double>> curve_tag(const std::string& profile,
                                             const std::string& signature) {
    const std::string data = tag_data(profile, signature);
    if (data.size() >= 12 && data.compare(0, 4, "curv") == 0) {
        const std::uint64_t count = number_in(data, 8, 4, false);
        if (count > (data.size() - 12) / 2) {
            return std::nullopt;
        }
        if (count == 0) {
            return sampled([](double x) { return x; });
        }
        if (count == 1) {
            const double gamma = static_cast<double>(number_in(data, 12, 2, false)) / 256.0;
            return sampled([gamma](double x) { return std::pow(x, gamma); });
        }
        return sampled([&data, count](double x) {
            const double at = x * static_cast<double>(count - 1);
            const auto below = static_cast<std::size_t>(std::floor(at));
            const std::size_t above = std::min<std::size_t>(below + 1, count - 1);
            const double low = static_cast<double>(number_in(data, 12 + 2 * below, 2, false));
            const double high = static_cast<double>(number_in(data, 12 + 2 * above, 2, false));
            return (low + (high - low) * (at - static_cast<double>(below))) / 65535.0;
        });
    }
    if (data.size() >= 12 && data.compare(0, 4, "para") == 0) {
        static const std::size_t parameter_counts[] = {1, 3, 4, 5, 7};
        const std::uint64_t type = number_in(data, 8, 2, false);
        if (type > 4 || data.size() < 12 + 4 * parameter_counts[type]) {
            return std::nullopt;
        }
        // g, a, b, c, d, e, f, as the function type has them.
        std::array<double, 7> p{1, 1, 0, 0, 0, 0, 0};
        for (std::size_t i = 0; i < parameter_counts[type]; ++i) {
            p[i] = s15_fixed16(data, 12 + 4 * i);
        }
        return sampled([type, p](double x) {
            const auto power = [&p](double base) { return base > 0 ? std::pow(base, p[0]) : 0; };
            switch (type) {
                case 0:
                    return power(x);
                case 1:
                    return x >= -p[2] / p[1] ? power(p[1] * x + p[2]) : 0;
                case 2:
                    return x >= -p[2] / p[1] ? power(p[1] * x + p[2]) + p[3] : p[3];
                case 3:
                    return x >= p[4] ? power(p[1] * x + p[2]) : p[3] * x;
                default:
                    return x >= p[4] ? power(p[1] * x + p[2]) + p[5] : p[3] * x + p[6];
            }
        });
    }
    return std::nullopt;
}

// The 3x3 matrix's inverse applied to v; nothing for a singular matrix.
std::optional<Xyz> solve(const std::array<double, 9>& m, const Xyz& v) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (std::fabs(det) < 1e-9) {
        return std::nullopt;
    }
    const std::array<double, 9> inverse = {
        (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det};
    return Xyz{inverse[0] * v[0] + inverse[1] * v[1] + inverse[2] * v[2],
               inverse[3] * v[0] + inverse[4] * v[1] + inverse[5] * v[2],
               inverse[6] * v[0] + inverse[7] * v[1] + inverse[8] * v[2]};
}

bool near_d50(const Xyz& white) {
    return std::fabs(white[0] - 0.9642) < 0.002 && std::fabs(white[1] - 1.0) < 0.002 &&
           std::fabs(white[2] - 0.8249) < 0.002;
}

// The device's white: the media white point as it was before the profile's adaptation to D50
// (its 'chad' tag), or as a version 2 profile without one gives it; nothing where that is D50
// itself, which says only that the profile was made for the connection space's white.
std::optional<Xyz> device_white(const std::string& profile) {
    const std::optional<Xyz> white = xyz_tag(profile, "wtpt");
    if (!white) {
        return std::nullopt;
    }
    const std::string adaptation = tag_data(profile, "chad");
    if (adaptation.size() >= 44 && adaptation.compare(0, 4, "sf32") == 0) {
        std::array<double, 9> matrix{};
        for (std::size_t i = 0; i < 9; ++i) {
            matrix[i] = s15_fixed16(adaptation, 8 + 4 * i);
        }
        return solve(matrix, *white);
    }
    if (near_d50(*white)) {
        return std::nullopt;
    }
    return white;
}

std::uint32_t adler32(const std::string& bytes) {
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const char byte : bytes) {
        a = (a + static_cast<std::uint8_t>(byte)) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

}  // namespace

std::optional<ColourMeaning> rgb_colour_meaning(const std::string& bytes) {
    // A profile cut short of the length its header gives is damaged, whatever it still holds.
    const std::uint64_t length = number_in(bytes, 0, 4, false);
    if (length > bytes.size()) {
        return std::nullopt;
    }
    const std::string profile = bytes.substr(0, static_cast<std::size_t>(length));
    if (profile.size() < header_size + 4 || profile.compare(16, 4, "RGB ") != 0 ||
        profile.compare(20, 4, "XYZ ") != 0 || profile.compare(36, 4, "acsp") != 0) {
        return std::nullopt;
    }
    ColourMeaning meaning;
    const char* const colourants[] = {"rXYZ", "gXYZ", "bXYZ"};
    const char* const curves[] = {"rTRC", "gTRC", "bTRC"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<Xyz> colourant = xyz_tag(profile, colourants[i]);
        std::optional<std::vector<double>> curve = curve_tag(profile, curves[i]);
        if (!colourant || !curve) {
            return std::nullopt;
        }
        meaning.colourants[i] = *colourant;
        meaning.curves[i] = std::move(*curve);
    }
    meaning.white = device_white(profile);
    return meaning;
}

ColourMeaning srgb_meaning() {
    ColourMeaning meaning;
    // IEC 61966-2-1's primaries, adapted from D65 to D50 (Bradford), as sRGB profiles hold them.
    meaning.colourants = {
        {{0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}}};
    meaning.white = Xyz{0.9505, 1.0, 1.0891};
    const std::vector<double> curve = sampled(
        [](double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); });
    meaning.curves = {curve, curve, curve};
    return meaning;
}

ColourMeaning adobe_rgb_meaning() {
    ColourMeaning meaning;
    meaning.colourants = {
        {{0.6097, 0.3111, 0.0195}, {0.2053, 0.6257, 0.0609}, {0.1492, 0.0632, 0.7446}}};
    meaning.white = Xyz{0.9505, 1.0, 1.0891};
    const std::vector<double> curve = sampled([](double x) { return std::pow(x, 563.0 / 256.0); });
    meaning.curves = {curve, curve, curve};
    return meaning;
}

bool same_colour_meaning(const ColourMeaning& a, const ColourMeaning& b) {
    constexpr double colourant_tolerance = 0.003;
    constexpr double curve_tolerance = 0.002;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            if (std::fabs(a.colourants[i][j] - b.colourants[i][j]) > colourant_tolerance) {
                return false;
            }
        }
        if (a.curves[i].size() != b.curves[i].size()) {
            return false;
        }
        for (std::size_t k = 0; k < a.curves[i].size(); ++k) {
            if (std::fabs(a.curves[i][k] - b.curves[i][k]) > curve_tolerance) {
                return false;
            }
        }
    }
    if (a.white && b.white) {
        for (std::size_t j = 0; j < 3; ++j) {
            if (std::fabs((*a.white)[j] - (*b.white)[j]) > colourant_tolerance) {
                return false;
            }
        }
    }
    return true;
}

bool libpng_refuses_profile(const std::string& profile) {
    // libpng's own table: length, rendering intent, Adler-32 and CRC-32 of the whole, and no MD5
    // in the header.
    struct Known {
        std::uint32_t adler;
        std::uint32_t crc;
        std::uint64_t intent;
    };
    static const Known refused[] = {{0xf784f3fb, 0x182ea552, 0}, {0x0398f3fc, 0xf29e526d, 1}};
    if (profile.size() != 3144 || number_in(profile, 84, 8, false) != 0 ||
        number_in(profile, 92, 8, false) != 0) {
        return false;
    }
    const std::uint64_t intent = number_in(profile, 64, 4, false);
    const std::uint32_t adler = adler32(profile);
    const std::uint32_t crc = crc32_update(0xFFFFFFFFu, profile) ^ 0xFFFFFFFFu;
    return std::any_of(std::begin(refused), std::end(refused), [&](const Known& known) {
        return known.intent == intent && known.adler == adler && known.crc == crc;
    });
}
