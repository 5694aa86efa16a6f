#pragma once

// A PNG file's structure as its metadata readers walk it: after the signature, one chunk after
// another (length, type, data, CRC), each whole within the file, up to IEND. A damaged file reads
// as far as it goes and no further.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "image_files/image_header.h"

struct PngChunk {
    std::string type;          // "IHDR", "pHYs", ...
    std::uint64_t at = 0;      // where its length field lies
    std::uint64_t length = 0;  // of its data, which starts 8 bytes after `at`
};

// Whether the file's first bytes are a PNG's signature.
bool is_png(const std::string& header);

// Gives each chunk to visit in order (IEND not among them) until it returns false; nothing for a
// file that is no PNG.
void walk_png_chunks(const ReadFilePart& read, std::uint64_t file_size,
                     const std::function<bool(const PngChunk&)>& visit);

// A whole chunk of that type and data: its length, type, data and CRC.
std::string png_chunk(const std::string& type, const std::string& data);

// Where a PNG's IHDR chunk ends (the chunks of metadata go after it); nothing for a file that
// does not start with the signature and an IHDR chunk.
std::optional<std::uint64_t> end_of_png_header(const ReadFilePart& read, std::uint64_t file_size);
