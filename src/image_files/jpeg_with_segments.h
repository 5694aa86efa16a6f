#pragma once

// A JPEG result given metadata segments as a stream: its own segments in their order, less the
// EXIF, XMP and Photoshop segments the new ones take the place of, the new ones right after its
// JFIF header (or its start, without one), whose density is set to the one given; then its scan
// data as it is.

#include <cstdint>
#include <string>
#include <vector>

#include "image_files/file_pieces.h"
#include "image_files/image_header.h"

// A resolution in JFIF's terms: unit 0 none (only the pixels' ratio), 1 dots per inch, 2 per
// centimetre.
struct JfifDensity {
    int unit = 0;
    std::uint16_t x = 1;
    std::uint16_t y = 1;
};

// A whole segment: its marker, its length and the data.
std::string jpeg_segment(int marker, const std::string& data);

// The longest data a segment holds.
constexpr std::size_t max_jpeg_segment_data = 0xFFFF - 2;

struct JpegWithSegments {
    FilePieces pieces;
    std::string why_not;  // nothing where it can be made
};
JpegWithSegments jpeg_with_segments(const ReadFilePart& read, std::uint64_t size,
                                    const std::vector<std::string>& segments,
                                    const JfifDensity& density);
