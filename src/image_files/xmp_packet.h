#pragma once

// Where a file keeps its XMP packet, found by the file's own structure (a TIFF's first directory,
// a JPEG's APP1 segments, a PNG's iTXt chunk), and how many properties a packet holds, so that the
// metadata library is given only packets it reads in bounded time and memory: its reading grows
// with the square of the properties, and its memory with the packet's size.

#include <cstdint>
#include <string_view>
#include <vector>

#include "image_files/image_header.h"

struct ByteRange {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
};

// The ranges of the file (of file_size bytes) that hold XMP packets, each within the file; none
// for a file without one or of another format.
std::vector<ByteRange> xmp_packet_ranges(const ReadFilePart& read, std::uint64_t file_size);

// The properties an XMP packet holds, near enough: its elements and attributes, an array's items
// ("rdf:li") not counted (the library keeps an array as one property).
std::uint64_t xmp_property_count(std::string_view packet);
