// Any bytes as the fuser's result: laying out a TIFF result behind a TIFF of metadata, or a JPEG
// result with new segments, reads only within the result, and the pieces it gives run forwards
// through it, within it; a new TIFF's header points at its new first directory, which lists the
// metadata's tags.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image_files/file_bytes.h"
#include "image_files/jpeg_with_segments.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_with_metadata.h"

namespace {

// A TIFF of metadata alone: its first directory holds one tag, Artist ("A").
std::string metadata_tiff(bool little) {
    return std::string(little ? "II" : "MM") + number_bytes(42, 2, little) +
           number_bytes(8, 4, little) + number_bytes(1, 2, little) + number_bytes(315, 2, little) +
           number_bytes(2, 2, little) + number_bytes(2, 4, little) + std::string("A\0\0\0", 4) +
           number_bytes(0, 4, little);
}

void expect_within(const FilePieces& pieces, std::uint64_t size) {
    std::uint64_t position = 0;
    for (const FilePiece& piece : pieces) {
        if (piece.length == 0) {
            continue;
        }
        if (piece.from < position || piece.from > size || piece.length > size - piece.from) {
            std::abort();
        }
        position = piece.from + piece.length;
    }
}

// The new file, from its pieces.
std::string written(const FilePieces& pieces, const std::string& result) {
    std::string file;
    for (const FilePiece& piece : pieces) {
        file += piece.bytes + result.substr(static_cast<std::size_t>(piece.from),
                                            static_cast<std::size_t>(piece.length));
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string result(reinterpret_cast<const char*>(data), size);
    std::uint64_t furthest = 0;
    const ReadFilePart read = [&result, &furthest](std::uint64_t offset, std::size_t wanted) {
        if (offset >= result.size()) {
            return std::string();
        }
        const std::string part = result.substr(static_cast<std::size_t>(offset), wanted);
        furthest = std::max<std::uint64_t>(furthest, offset + part.size());
        return part;
    };
    const bool little = result.compare(0, 2, "MM") != 0;
    const TiffWithMetadata tiff = tiff_with_metadata(read, result.size(), metadata_tiff(little));
    expect_within(tiff.pieces, result.size());
    if (tiff.why_not.empty() == tiff.pieces.empty() || furthest > result.size()) {
        std::abort();
    }
    if (!tiff.pieces.empty()) {
        const std::string file = written(tiff.pieces, result);
        const TiffLayout layout{little, false};
        const std::optional<TiffDirectory> first = read_tiff_directory(
            reader_of_bytes(file), layout, first_tiff_directory(layout, file), 4096);
        if (!first || std::none_of(first->entries.begin(), first->entries.end(),
                                   [](const TiffEntry& entry) { return entry.tag == 315; })) {
            std::abort();
        }
    }
    const JpegWithSegments jpeg =
        jpeg_with_segments(read, result.size(), {jpeg_segment(0xE1, "Exif\0\0")}, JfifDensity{});
    expect_within(jpeg.pieces, result.size());
    if (jpeg.why_not.empty() == jpeg.pieces.empty() || furthest > result.size()) {
        std::abort();
    }
    return 0;
}
