// A TIFF result's bytes followed by a new first directory, behind a TIFF of metadata.

#include "image_files/tiff_with_metadata.h"

#include <map>
#include <set>

#include "image_files/file_bytes.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"

namespace {

constexpr std::uint64_t max_entries = 4096;
constexpr std::uint64_t classic_tiff_reach = std::uint64_t{1} << 32;

// The tags of the first directory that describe the result's pixels, how they are stored and
// what their numbers mean (size, layout, compression, the colour profile, primaries, white point,
// transfer curves), and its resolution and page: always the result's own, as the metadata
// library keeps them when it writes into a TIFF (the resolution is then set to the frame's in
// place).
bool describes_pixels(std::uint16_t tag) {
    static const std::set<std::uint16_t> tags = {
        0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x010a, 0x0111,
        0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011a, 0x011b, 0x011c, 0x0122, 0x0123,
        0x0124, 0x0125, 0x0128, 0x0129, 0x012d, 0x013d, 0x013e, 0x013f, 0x0140, 0x0141,
        0x0142, 0x0143, 0x0144, 0x0145, 0x014c, 0x014d, 0x014e, 0x0150, 0x0151, 0x0152,
        0x0153, 0x0154, 0x0155, 0x0156, 0x0157, 0x0158, 0x0159, 0x015a, 0x015b, 0x0200,
        0x0203, 0x0205, 0x0206, 0x0207, 0x0208, 0x0209, 0x0211, 0x0212, 0x0213, 0x0214,
        0x828d, 0x828e, 0x8773, 0x8824, 0x8828, 0x9102, 0x9217,
    };
    return tags.count(tag) > 0;
}

// The result's tags that lead to further structures (other directories, other images), whose
// own offsets would all have to move: the fuser writes none, and they are not carried.
bool leads_elsewhere(std::uint16_t tag) {
    static const std::set<std::uint16_t> tags = {288, 289, 330, 513, 514, 34665, 34853, 40965};
    return tags.count(tag) > 0;
}

std::string entry_bytes(const TiffEntry& entry, const std::string& field, bool little) {
    return number_bytes(entry.tag, 2, little) + number_bytes(entry.type, 2, little) +
           number_bytes(entry.count, 4, little) + field;
}

std::optional<TiffDirectory> first_directory(const ReadFilePart& read, TiffLayout& layout) {
    const std::string header = read(0, 16);
    const std::optional<TiffLayout> found = tiff_layout(header);
    if (!found || found->big) {
        return std::nullopt;
    }
    layout = *found;
    return read_tiff_directory(read, layout, first_tiff_directory(layout, header), max_entries);
}

}  // namespace

TiffWithMetadata tiff_with_metadata(const ReadFilePart& read_result, std::uint64_t result_size,
                                    const std::string& metadata_tiff) {
    TiffWithMetadata made;
    TiffLayout layout;
    const std::optional<TiffDirectory> result = first_directory(read_result, layout);
    TiffLayout metadata_layout;
    const std::optional<TiffDirectory> metadata =
        first_directory(reader_of_bytes(metadata_tiff), metadata_layout);
    if (!result || !metadata) {
        made.why_not = result ? "the metadata could not be laid out as a TIFF"
                              : "the result is no classic TIFF whose first directory reads";
        return made;
    }
    if (layout.little_endian != metadata_layout.little_endian) {
        made.why_not = "the metadata was laid out in another byte order than the result's";
        return made;
    }
    const bool little = layout.little_endian;
    // Where the result's bytes start: after the metadata, on a word boundary.
    const std::uint64_t shift = metadata_tiff.size() + metadata_tiff.size() % 2;
    std::uint64_t tail_at = shift + result_size + result_size % 2;
    std::string arrays;  // the moved strip or tile offsets that do not fit in their field

    std::map<std::uint16_t, std::string> entries;  // by tag, as a directory lists them
    for (const TiffEntry& entry : metadata->entries) {
        if (!describes_pixels(entry.tag)) {
            entries[entry.tag] = entry_bytes(entry, entry.field, little);
        }
    }
    for (const TiffEntry& entry : result->entries) {
        if (leads_elsewhere(entry.tag) || entries.count(entry.tag) > 0) {
            continue;
        }
        const std::optional<std::uint64_t> values_at = tiff_values_offset(layout, entry);
        const std::uint64_t values_size = tiff_type_size(entry.type) * entry.count;
        if (tiff_type_size(entry.type) == 0 ||
            (values_at && (*values_at > result_size || values_size > result_size - *values_at))) {
            made.why_not = "the result's first directory points outside the file";
            return made;
        }
        std::string field = entry.field;
        TiffEntry moved = entry;
        if (entry.tag == tiff_tag_strip_offsets || entry.tag == tiff_tag_tile_offsets) {
            // Where the pixels now lie, as LONGs (the shift may pass what a SHORT holds).
            std::string offsets;
            for (const std::uint64_t offset :
                 tiff_entry_values(read_result, layout, entry, entry.count)) {
                if (offset + shift >= classic_tiff_reach) {
                    made.why_not = "the result with its metadata would pass 4 GiB";
                    return made;
                }
                offsets += number_bytes(offset + shift, 4, little);
            }
            if (offsets.size() != 4 * entry.count) {
                made.why_not = "the result's pixel offsets are cut short";
                return made;
            }
            moved.type = tiff_type_long;
            if (entry.count == 1) {
                field = offsets;
            } else {
                field = number_bytes(tail_at + arrays.size(), 4, little);
                arrays += offsets;
            }
        } else if (values_at) {
            field = number_bytes(*values_at + shift, 4, little);
        }
        entries[entry.tag] = entry_bytes(moved, field, little);
    }
    const std::uint64_t directory_at = tail_at + arrays.size();
    std::string directory = number_bytes(entries.size(), 2, little);
    for (const auto& [tag, bytes] : entries) {
        directory += bytes;
    }
    directory += number_bytes(0, 4, little);
    if (directory_at + directory.size() >= classic_tiff_reach) {
        made.why_not = "the result with its metadata would pass 4 GiB";
        return made;
    }
    std::string head = metadata_tiff.substr(0, 4) + number_bytes(directory_at, 4, little) +
                       metadata_tiff.substr(8) + std::string(shift - metadata_tiff.size(), '\0');
    made.pieces.push_back(FilePiece{std::move(head), 0, result_size});
    made.pieces.push_back(FilePiece{
        std::string(static_cast<std::size_t>(result_size % 2), '\0') + arrays + directory, 0, 0});
    return made;
}
