#pragma once

// A PNG's EXIF in its own chunk, eXIf (PNG 1.5), the place viewers read a PNG's orientation
// from: exiv2 writes a PNG's EXIF only as a "Raw profile type exif" text chunk, which viewers
// ignore, so a PNG result of upright frames shows sideways.

#include <exiv2/exiv2.hpp>

#include <string>

// Writes the EXIF into an eXIf chunk right after the PNG's header chunk, through a copy of the
// file beside it (in blocks: the image is never held whole) that then takes the file's place.
// False where the file is no PNG or could not be rewritten; the file is then as it was.
bool add_png_exif_chunk(const std::string& png, const Exiv2::ExifData& exif,
                        Exiv2::ByteOrder byte_order);
