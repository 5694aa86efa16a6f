#pragma once

#include <optional>
#include <string>

#include "image_files/image_header.h"

// What an extension says of a file's format, case aside (".TIF" is ".tif"). The extension is
// given with its dot, as extension_of gives it.

// Whether the fuser writes images under that extension: those it recognises
// ("enfuse --show-image-formats": TIFF, JPEG, PNG, BMP, GIF, PNM, Sun raster, VIFF, OpenEXR,
// Radiance HDR). It refuses any other only after the whole alignment.
bool fuser_writes_extension(const std::string& extension);

// Whether the extension is an image file's: those the fuser writes, and others that cameras,
// editors and the web use (".webp", ".jp2", ".heic", ".dng", ".cr2", ...).
bool is_image_extension(const std::string& extension);

// The image file's shape from its header (TIFF, PNG, JPEG), when it has one.
std::optional<ImageShape> image_file_shape(const std::string& path);
