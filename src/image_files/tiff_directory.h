#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_files/image_header.h"

// A TIFF file's structure (classic TIFF or BigTIFF, either byte order) as every reader of it
// walks it: the header, a directory's entries, and the values an entry holds or points to. A
// damaged file reads as far as it goes and no further.

struct TiffLayout {
    bool little_endian = true;
    bool big = false;  // BigTIFF: 8-byte counts and offsets, 20-byte entries
};

// The layout the file's first bytes (at least 8; 16 for BigTIFF) show; nothing for other files.
std::optional<TiffLayout> tiff_layout(const std::string& header);

// Where the first directory lies, from the same bytes.
std::uint64_t first_tiff_directory(const TiffLayout& layout, const std::string& header);

struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::string field;           // the values themselves where they fit, else their offset
    std::uint64_t field_at = 0;  // where the field lies in the file
};

struct TiffDirectory {
    std::vector<TiffEntry> entries;
    std::optional<std::uint64_t> next;  // the next directory's offset; nothing past the file's end
};

// The directory at that offset; nothing where its count is 0 or more than max_entries, or its
// table is cut short.
std::optional<TiffDirectory> read_tiff_directory(const ReadFilePart& read, const TiffLayout& layout,
                                                 std::uint64_t offset, std::uint64_t max_entries);

// Bytes per value of a field type; 0 for types not known here.
std::size_t tiff_type_size(std::uint16_t type);

// Where the entry's values lie when they do not fit in its field; nothing when they do (or its
// type is not known here).
std::optional<std::uint64_t> tiff_values_offset(const TiffLayout& layout, const TiffEntry& entry);

// The entry's first values, up to max_count of them, from its field or where it points; fewer
// where the file ends first, none for a type not known here.
std::vector<std::uint64_t> tiff_entry_values(const ReadFilePart& read, const TiffLayout& layout,
                                             const TiffEntry& entry, std::uint64_t max_count);
