#pragma once

// The resolution a file keeps outside EXIF: a PNG's pHYs chunk (pixels per metre, or without a
// unit only their ratio), a JPEG's JFIF header (dots per inch or per centimetre, or a ratio).

#include <cstdint>
#include <optional>

#include "image_files/image_header.h"

// As EXIF says a resolution: x and y pixels per `per` units; unit 1 none (a ratio), 2 the inch,
// 3 the centimetre.
struct StoredResolution {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t per = 1;
    long unit = 1;
};

// The PNG's or JPEG's own resolution; nothing for other files, or one without it.
std::optional<StoredResolution> stored_resolution(const ReadFilePart& read,
                                                  std::uint64_t file_size);
