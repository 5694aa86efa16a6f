#pragma once

#include <cstdint>
#include <functional>

#include "image_files/image_header.h"

// A JPEG file's structure as every reader of it walks it: after the start of image, one marker
// segment after another (fill bytes passed over), and after a start of scan its entropy-coded
// data, up to the next marker that is not a stuffed byte or a restart. A damaged file reads as
// far as it goes and no further.

struct JpegSegment {
    int marker = 0;            // the byte after 0xFF: 0xC0 for SOF0, 0xDA for a scan, ...
    std::uint64_t at = 0;      // where its 0xFF lies
    std::uint64_t length = 0;  // its length field (which counts itself); 0 for a bare marker
};

enum class JpegWalk {
    end_of_image,  // the EOI marker was reached
    cut_short,     // the file ends, or holds no marker, where one should be
    stopped,       // visit asked to stop
};

// Whether the file's first bytes are a JPEG's start of image.
bool is_jpeg(const std::string& header);

// Walks the segments after the start of image in order, each whole within file_size, giving
// each to visit (the EOI marker too) until it returns false. A file_size of unknown_file_size
// walks as far as the file reads.
constexpr std::uint64_t unknown_file_size = ~std::uint64_t{0};
JpegWalk walk_jpeg_segments(const ReadFilePart& read, std::uint64_t file_size,
                            const std::function<bool(const JpegSegment&)>& visit);

// SOF0 to SOF15, but for DHT (C4), JPG (C8) and DAC (CC).
bool is_start_of_frame(int marker);
