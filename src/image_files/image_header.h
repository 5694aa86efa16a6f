#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the fusion's memory depends on, as an image's header tells it.
struct ImageShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;  // samples per pixel
    std::uint32_t bits = 0;      // per sample
};

// Gives up to size bytes of the file from offset (fewer at its end, none past it).
using ReadFilePart = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// Reads bytes in memory as a file's (they must outlive it).
ReadFilePart reader_of_bytes(const std::string& bytes);

// The shape recorded in a TIFF file (either byte order, classic TIFF or BigTIFF): that of its
// largest page among the first few, as a writer may put a thumbnail first; nothing when the bytes
// are no such header. Reads only the header and the directories.
std::optional<ImageShape> read_tiff_shape(const ReadFilePart& read);

// The shape from a TIFF, PNG (its IHDR chunk) or JPEG (its first start-of-frame segment) header,
// told by the file's first bytes; nothing for other files or a header that cannot be read.
std::optional<ImageShape> read_image_shape(const ReadFilePart& read);

// A shape for a file whose header cannot be read, from its size: as many 8-bit pixels of four
// channels as the bytes would hold uncompressed, the most pixels such a file is likely to have.
ImageShape shape_from_file_size(std::uint64_t bytes);
