#pragma once

// A TIFF result given metadata without being rebuilt. The metadata comes as a TIFF of its own
// (a header and a first directory of tags, with the EXIF, GPS and other directories and the
// values they point to), whose offsets count from its start: it is laid at the start of the new
// file, unmoved, so every offset in it holds, those inside a maker note too. The result's own
// bytes follow it whole, and after them comes a new first directory: the metadata's entries, and
// the result's (their offsets moved on by where its bytes now lie) for what describes its pixels
// and for what the metadata does not say. The header points at it; the old directories stay as
// bytes nothing points to.

#include <optional>
#include <string>

#include "image_files/file_pieces.h"
#include "image_files/image_header.h"

// The pieces of the new file, or why it cannot be made: the result or the metadata is no
// classic TIFF, their byte orders differ, or the whole would pass the 4 GiB that a classic TIFF's
// offsets reach.
struct TiffWithMetadata {
    FilePieces pieces;
    std::string why_not;  // nothing where it can be made
};
TiffWithMetadata tiff_with_metadata(const ReadFilePart& read_result, std::uint64_t result_size,
                                    const std::string& metadata_tiff);
