#pragma once

#include <cstdint>
#include <string>

#include "image_files/image_header.h"

// What the readers of image files share: numbers out of bytes, and a file's bytes one at a time.

// Big- or little-endian numbers out of a string of bytes; 0 past its end.
std::uint64_t number_in(const std::string& bytes, std::size_t at, std::size_t size,
                        bool little_endian);

// Bytes of a file one at a time, read in blocks: -1 past its end.
struct ByteReader {
    const ReadFilePart& read;
    std::string block = {};
    std::uint64_t block_at = 0;
};
int byte_at(ByteReader& reader, std::uint64_t position);

// The CRC-32 of PNG chunks (and zlib), carried on over more bytes: start with 0xFFFFFFFF, and
// the CRC is the end's complement.
std::uint32_t crc32_update(std::uint32_t crc, const std::string& bytes);

// A number as a file spells it, in size bytes.
std::string number_bytes(std::uint64_t value, std::size_t size, bool little_endian);
