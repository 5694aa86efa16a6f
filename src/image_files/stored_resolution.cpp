// The resolution a PNG's pHYs chunk or a JPEG's JFIF header keeps.

#include "image_files/stored_resolution.h"

#include <string>

#include "image_files/file_bytes.h"
#include "image_files/jpeg_segments.h"
#include "image_files/png_chunks.h"

namespace {

constexpr std::uint32_t largest_rational_part = 0x7FFFFFFF;

std::optional<StoredResolution> png_resolution(const ReadFilePart& read, std::uint64_t file_size) {
    std::optional<StoredResolution> found;
    walk_png_chunks(read, file_size, [&](const PngChunk& chunk) {
        if (chunk.type == "IDAT") {
            return false;  // it comes before the image data
        }
        if (chunk.type != "pHYs" || chunk.length != 9) {
            return true;
        }
        const std::string values = read(chunk.at + 8, 9);
        const auto x = static_cast<std::uint32_t>(number_in(values, 0, 4, false));
        const auto y = static_cast<std::uint32_t>(number_in(values, 4, 4, false));
        if (values.size() == 9 && x > 0 && y > 0 && x <= largest_rational_part &&
            y <= largest_rational_part) {
            // Per metre: per centimetre, as EXIF has no metre.
            found = values[8] == 1 ? StoredResolution{x, y, 100, 3} : StoredResolution{x, y, 1, 1};
        }
        return false;
    });
    return found;
}

std::optional<StoredResolution> jfif_resolution(const ReadFilePart& read, std::uint64_t file_size) {
    constexpr int app0 = 0xE0;
    static const std::string signature("JFIF\0", 5);
    std::optional<StoredResolution> found;
    walk_jpeg_segments(read, file_size, [&](const JpegSegment& segment) {
        if (segment.marker != app0) {
            return segment.marker >= 0xE0 && segment.marker <= 0xEF;  // the header comes first
        }
        // Its signature, version (2 bytes), unit (1), densities (2 and 2).
        const std::string fields = read(segment.at + 4, 14);
        if (segment.length >= 16 && fields.size() == 14 && fields.compare(0, 5, signature) == 0) {
            const int unit = static_cast<unsigned char>(fields[7]);
            const auto x = static_cast<std::uint32_t>(number_in(fields, 8, 2, false));
            const auto y = static_cast<std::uint32_t>(number_in(fields, 10, 2, false));
            if (x > 0 && y > 0 && unit <= 2) {
                found = StoredResolution{x, y, 1, unit == 0 ? 1L : unit + 1L};
            }
        }
        return false;
    });
    return found;
}

}  // namespace

std::optional<StoredResolution> stored_resolution(const ReadFilePart& read,
                                                  std::uint64_t file_size) {
    if (is_jpeg(read(0, 3))) {
        return jfif_resolution(read, file_size);
    }
    return png_resolution(read, file_size);
}
