// The result's resolution, the first frame's, written into the fused file in place.

#include "metadata/result_resolution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "image_files/file_bytes.h"
#include "image_files/png_chunks.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"

std::optional<Resolution> resolution_of(const Exiv2::ExifData& exif) {
    const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    const auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
    const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
    if (x == exif.end() || y == exif.end() || x->count() != 1 || y->count() != 1) {
        return std::nullopt;
    }
    Resolution resolution{x->toRational(0), y->toRational(0)};
    if (unit != exif.end() && unit->count() == 1) {
        resolution.unit = unit->toLong(0);
    }
    if (resolution.x.first <= 0 || resolution.x.second <= 0 || resolution.y.first <= 0 ||
        resolution.y.second <= 0 || resolution.unit < 1 || resolution.unit > 3) {
        return std::nullopt;
    }
    return resolution;
}

Resolution as_exif_resolution(const StoredResolution& stored) {
    return Resolution{{static_cast<std::int32_t>(stored.x), static_cast<std::int32_t>(stored.per)},
                      {static_cast<std::int32_t>(stored.y), static_cast<std::int32_t>(stored.per)},
                      stored.unit};
}

namespace {

// A file's bytes, read and written in place through the library's own file access.
struct FileBytes {
    ReadFilePart read;
    std::function<void(std::uint64_t offset, const std::string& bytes)> write;
    std::uint64_t size;
};

// TIFF: over the fuser's entries of the same types and sizes (one RATIONAL each, one SHORT
// unit), so that nothing else in the file moves. The crop's place in the frame (XPosition,
// YPosition) is kept in resolution units: it is written anew, so that it stays the same pixels.
void put_tiff_resolution(const FileBytes& file, const Resolution& resolution) {
    constexpr std::uint64_t max_entries = 4096;
    const std::string header = file.read(0, 16);
    const std::optional<TiffLayout> layout = tiff_layout(header);
    const std::optional<TiffDirectory> directory =
        layout ? read_tiff_directory(file.read, *layout, first_tiff_directory(*layout, header),
                                     max_entries)
               : std::nullopt;
    if (!directory) {
        return;
    }
    const bool little = layout->little_endian;
    std::map<std::uint16_t, std::uint64_t> rational_at;
    std::optional<std::uint64_t> unit_at;
    for (const TiffEntry& entry : directory->entries) {
        if (entry.type == tiff_type_rational && entry.count == 1) {
            rational_at[entry.tag] = tiff_values_offset(*layout, entry).value_or(entry.field_at);
        } else if (entry.tag == tiff_tag_resolution_unit && entry.type == tiff_type_short &&
                   entry.count == 1) {
            unit_at = entry.field_at;
        }
    }
    if (rational_at.count(tiff_tag_x_resolution) == 0 ||
        rational_at.count(tiff_tag_y_resolution) == 0) {
        return;
    }
    const auto value_at = [&file, little](std::uint64_t at) {
        const std::string bytes = file.read(at, 8);
        const std::uint64_t denominator = number_in(bytes, 4, 4, little);
        return denominator == 0 ? 0.0
                                : static_cast<double>(number_in(bytes, 0, 4, little)) /
                                      static_cast<double>(denominator);
    };
    // Each rational to write: where, numerator, denominator.
    std::vector<std::array<std::uint64_t, 3>> rationals = {
        {rational_at[tiff_tag_x_resolution], static_cast<std::uint64_t>(resolution.x.first),
         static_cast<std::uint64_t>(resolution.x.second)},
        {rational_at[tiff_tag_y_resolution], static_cast<std::uint64_t>(resolution.y.first),
         static_cast<std::uint64_t>(resolution.y.second)}};
    const std::pair<std::uint16_t, const Exiv2::Rational*> positions[] = {
        {tiff_tag_x_position, &resolution.x}, {tiff_tag_y_position, &resolution.y}};
    for (const auto& [position_tag, new_resolution] : positions) {
        const auto position = rational_at.find(position_tag);
        if (position == rational_at.end()) {
            continue;
        }
        const std::uint16_t resolution_tag =
            position_tag == tiff_tag_x_position ? tiff_tag_x_resolution : tiff_tag_y_resolution;
        const long long pixels =
            std::llround(value_at(position->second) * value_at(rational_at[resolution_tag]));
        const std::uint64_t numerator = static_cast<std::uint64_t>(std::max(pixels, 0LL)) *
                                        static_cast<std::uint64_t>(new_resolution->second);
        if (numerator > 0xFFFFFFFFu) {
            return;  // no place that a TIFF can say: the fuser's resolution stays
        }
        rationals.push_back(
            {position->second, numerator, static_cast<std::uint64_t>(new_resolution->first)});
    }
    for (const auto& [at, numerator, denominator] : rationals) {
        file.write(at, number_bytes(numerator, 4, little) + number_bytes(denominator, 4, little));
    }
    if (unit_at) {
        file.write(*unit_at, number_bytes(static_cast<std::uint64_t>(resolution.unit), 2, little));
    }
}

// PNG: over the fuser's pHYs chunk (pixels per metre, or without a unit only their ratio), with
// its CRC; a PNG without one keeps what its EXIF says.
void put_png_resolution(const FileBytes& file, const Resolution& resolution) {
    constexpr double metres_per_inch = 0.0254;
    constexpr double metres_per_centimetre = 0.01;
    const auto per_metre = [&resolution](const Exiv2::Rational& value) {
        const double per_unit = static_cast<double>(value.first) / value.second;
        const double scale = resolution.unit == 2   ? 1 / metres_per_inch
                             : resolution.unit == 3 ? 1 / metres_per_centimetre
                                                    : 1;
        return static_cast<std::uint64_t>(std::llround(per_unit * scale));
    };
    walk_png_chunks(file.read, file.size, [&](const PngChunk& chunk) {
        if (chunk.type == "IDAT") {
            return false;
        }
        if (chunk.type != "pHYs" || chunk.length != 9) {
            return true;
        }
        const std::string data = "pHYs" + number_bytes(per_metre(resolution.x), 4, false) +
                                 number_bytes(per_metre(resolution.y), 4, false) +
                                 std::string(1, resolution.unit == 1 ? '\0' : '\1');
        file.write(chunk.at + 4,
                   data + number_bytes(crc32_update(0xFFFFFFFFu, data) ^ 0xFFFFFFFFu, 4, false));
        return false;
    });
}

// The fuser writes its own resolution (150 dpi) where the library keeps a file's own tags as
// they are (a TIFF's image tags, a PNG's pHYs chunk): the frame's is written over it in place.
}  // namespace

void put_frame_resolution(const std::string& result, int image_type,
                          const std::optional<Resolution>& frame_resolution) {
    // A frame without any gives the result none, rather than the fuser's 150 dpi: no unit, the
    // pixels square.
    const Resolution resolution = frame_resolution.value_or(Resolution{{1, 1}, {1, 1}, 1});
    Exiv2::FileIo io(result);
    if (io.open("r+b") != 0) {
        return;
    }
    const FileBytes file{[&io](std::uint64_t offset, std::size_t size) {
                             std::string bytes(size, '\0');
                             if (io.seek(static_cast<long>(offset), Exiv2::BasicIo::beg) != 0) {
                                 return std::string();
                             }
                             const long got = io.read(reinterpret_cast<Exiv2::byte*>(&bytes[0]),
                                                      static_cast<long>(size));
                             bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                             return bytes;
                         },
                         // Only over bytes the file has: a damaged entry leads nowhere else.
                         [&io](std::uint64_t offset, const std::string& bytes) {
                             const auto size = static_cast<std::uint64_t>(io.size());
                             if (offset <= size && bytes.size() <= size - offset &&
                                 io.seek(static_cast<long>(offset), Exiv2::BasicIo::beg) == 0) {
                                 io.write(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                          static_cast<long>(bytes.size()));
                             }
                         },
                         static_cast<std::uint64_t>(io.size())};
    if (image_type == Exiv2::ImageType::tiff) {
        put_tiff_resolution(file, resolution);
    } else if (image_type == Exiv2::ImageType::png) {
        put_png_resolution(file, resolution);
    }
    io.close();
}
