// Whether a TIFF, PNG or JPEG result is whole, by its own structure; the other formats are
// image_completeness_formats.cpp's.

#include "image_files/image_completeness.h"

#include "image_files/file_bytes.h"
#include "image_files/image_completeness_formats.h"
#include "image_files/jpeg_segments.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::size_t read_block = 1 << 16;

// TIFF: the first directory, the values its entries point to, and every strip's or tile's
// bytes lie within the file.
// No image of ours has more strips or tiles; a damaged count reads no further than this.
constexpr std::uint64_t max_pieces = 1 << 24;
constexpr std::uint64_t max_entries = 4096;

// Whether an entry's values, where they lie outside its field, lie within the file. Entries of
// types this reader does not know are left alone, as a reader skips them.
bool entry_within(const TiffLayout& layout, const TiffEntry& entry, std::uint64_t file_size) {
    const std::optional<std::uint64_t> offset = tiff_values_offset(layout, entry);
    const std::size_t size = tiff_type_size(entry.type);
    return !offset || (entry.count <= file_size / size && *offset <= file_size &&
                       entry.count * size <= file_size - *offset);
}

ImageCompleteness check_tiff(const TiffLayout& layout, const std::string& header,
                             const ReadFilePart& read, std::uint64_t file_size) {
    const std::optional<TiffDirectory> directory =
        read_tiff_directory(read, layout, first_tiff_directory(layout, header), max_entries);
    // The pointer to the next directory follows the table, and leads into the file.
    if (!directory || !directory->next || *directory->next >= file_size) {
        return ImageCompleteness::incomplete;
    }
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> counts;
    for (const TiffEntry& entry : directory->entries) {
        if (!entry_within(layout, entry, file_size)) {
            return ImageCompleteness::incomplete;
        }
        const bool pieces_at =
            entry.tag == tiff_tag_strip_offsets || entry.tag == tiff_tag_tile_offsets;
        const bool pieces_sizes =
            entry.tag == tiff_tag_strip_byte_counts || entry.tag == tiff_tag_tile_byte_counts;
        if (!pieces_at && !pieces_sizes) {
            continue;
        }
        if (entry.count == 0 || entry.count > max_pieces) {
            return ImageCompleteness::incomplete;
        }
        std::vector<std::uint64_t> values = tiff_entry_values(read, layout, entry, max_pieces);
        if (values.size() != entry.count) {
            return ImageCompleteness::incomplete;
        }
        (pieces_at ? offsets : counts) = std::move(values);
    }
    if (offsets.empty() || offsets.size() != counts.size()) {
        return ImageCompleteness::incomplete;
    }
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] > file_size || counts[i] > file_size - offsets[i]) {
            return ImageCompleteness::incomplete;
        }
    }
    return ImageCompleteness::whole;
}

// PNG: every chunk whole, with its CRC, up to IEND.
ImageCompleteness check_png(const ReadFilePart& read, std::uint64_t file_size) {
    std::uint64_t at = 8;
    for (;;) {
        const std::string head = read(at, 8);
        if (head.size() < 8) {
            return ImageCompleteness::incomplete;
        }
        const std::uint64_t length = number_in(head, 0, 4, false);
        if (length > 0x7FFFFFFF || at + 12 + length > file_size) {
            return ImageCompleteness::incomplete;
        }
        std::uint32_t crc = crc32_update(0xFFFFFFFFu, head.substr(4, 4));
        for (std::uint64_t done = 0; done < length;) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(read_block, length - done));
            const std::string part = read(at + 8 + done, size);
            if (part.size() < size) {
                return ImageCompleteness::incomplete;
            }
            crc = crc32_update(crc, part);
            done += size;
        }
        const std::string stored = read(at + 8 + length, 4);
        if (stored.size() < 4 || number_in(stored, 0, 4, false) != (crc ^ 0xFFFFFFFFu)) {
            return ImageCompleteness::incomplete;
        }
        if (head.compare(4, 4, "IEND") == 0) {
            return ImageCompleteness::whole;
        }
        at += 12 + length;
    }
}

}  // namespace

ImageCompleteness check_image_completeness(const ReadFilePart& read, std::uint64_t file_size) {
    const std::string header = read(0, 16);
    const struct {
        bool (*is)(const std::string& header);
        ImageCompleteness (*check)(const ReadFilePart& read, std::uint64_t file_size);
    } other_formats[] = {
        {is_bmp, check_bmp},         {is_pnm, check_pnm}, {is_sun_raster, check_sun_raster},
        {is_viff, check_viff},       {is_gif, check_gif}, {is_radiance, check_radiance},
        {is_openexr, check_openexr},
    };
    for (const auto& format : other_formats) {
        if (format.is(header)) {
            return format.check(read, file_size);
        }
    }
    if (header.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) {
        return check_png(read, file_size);
    }
    // JPEG: every segment whole, up to its end of image.
    if (is_jpeg(header)) {
        return walk_jpeg_segments(read, file_size, [](const JpegSegment&) { return true; }) ==
                       JpegWalk::end_of_image
                   ? ImageCompleteness::whole
                   : ImageCompleteness::incomplete;
    }
    if (const std::optional<TiffLayout> layout = tiff_layout(header)) {
        return check_tiff(*layout, header, read, file_size);
    }
    return ImageCompleteness::unknown_format;
}
