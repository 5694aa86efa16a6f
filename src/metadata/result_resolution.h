#pragma once

// The result's resolution, the first frame's, written into the fused file where the metadata
// library keeps a file's own tags as they are (a TIFF's image tags, a PNG's pHYs chunk), in place.

#include <exiv2/exiv2.hpp>

#include <optional>
#include <string>

#include "image_files/stored_resolution.h"

// The frame's resolution, as EXIF records it.
struct Resolution {
    Exiv2::Rational x;
    Exiv2::Rational y;
    long unit = 2;  // inches, as EXIF assumes without one
};

std::optional<Resolution> resolution_of(const Exiv2::ExifData& exif);

// The resolution a PNG's pHYs chunk or a JPEG's JFIF header holds, as EXIF would say it.
Resolution as_exif_resolution(const StoredResolution& stored);

// Writes the frame's resolution (of image_type, Exiv2::ImageType) over the fuser's, in place;
// where the frame had none, a result without one: no unit, its pixels square.
void put_frame_resolution(const std::string& result, int image_type,
                          const std::optional<Resolution>& frame_resolution);
