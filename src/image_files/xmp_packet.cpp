// Where a file keeps its XMP packet, and how many properties a packet holds.

#include "image_files/xmp_packet.h"

#include <string>

#include "image_files/file_bytes.h"
#include "image_files/jpeg_segments.h"
#include "image_files/png_chunks.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"

namespace {

constexpr std::uint64_t max_directory_entries = 4096;

std::vector<ByteRange> tiff_xmp(const ReadFilePart& read, std::uint64_t file_size) {
    const std::string header = read(0, 16);
    const std::optional<TiffLayout> layout = tiff_layout(header);
    if (!layout) {
        return {};
    }
    const std::optional<TiffDirectory> directory = read_tiff_directory(
        read, *layout, first_tiff_directory(*layout, header), max_directory_entries);
    std::vector<ByteRange> ranges;
    for (const TiffEntry& entry : directory ? directory->entries : std::vector<TiffEntry>{}) {
        if (entry.tag != tiff_tag_xmp_packet || tiff_type_size(entry.type) != 1) {
            continue;
        }
        const std::uint64_t at = tiff_values_offset(*layout, entry).value_or(entry.field_at);
        if (at < file_size && entry.count <= file_size - at) {
            ranges.push_back({at, entry.count});
        }
    }
    return ranges;
}

std::vector<ByteRange> jpeg_xmp(const ReadFilePart& read, std::uint64_t file_size) {
    static const std::string xmp_namespace("http://ns.adobe.com/xap/1.0/\0", 29);
    constexpr int app1 = 0xE1;
    std::vector<ByteRange> ranges;
    walk_jpeg_segments(read, file_size, [&](const JpegSegment& segment) {
        if (segment.marker == 0xDA) {
            return false;  // metadata comes before the scans
        }
        // The marker (2 bytes), the length (2), the namespace, the packet.
        const std::uint64_t start = segment.at + 4;
        if (segment.marker == app1 && segment.length >= 2 + xmp_namespace.size() &&
            read(start, xmp_namespace.size()) == xmp_namespace) {
            ranges.push_back(
                {start + xmp_namespace.size(), segment.length - 2 - xmp_namespace.size()});
        }
        return true;
    });
    return ranges;
}

std::vector<ByteRange> png_xmp(const ReadFilePart& read, std::uint64_t file_size) {
    static const std::string keyword("XML:com.adobe.xmp\0", 18);
    std::vector<ByteRange> ranges;
    walk_png_chunks(read, file_size, [&](const PngChunk& chunk) {
        if (chunk.type == "iTXt" && chunk.length > keyword.size() &&
            read(chunk.at + 8, keyword.size()) == keyword) {
            ranges.push_back({chunk.at + 8 + keyword.size(), chunk.length - keyword.size()});
        }
        return true;
    });
    return ranges;
}

}  // namespace

std::vector<ByteRange> xmp_packet_ranges(const ReadFilePart& read, std::uint64_t file_size) {
    if (is_jpeg(read(0, 3))) {
        return jpeg_xmp(read, file_size);
    }
    std::vector<ByteRange> ranges = tiff_xmp(read, file_size);
    return ranges.empty() ? png_xmp(read, file_size) : ranges;
}

std::uint64_t xmp_property_count(std::string_view packet) {
    constexpr std::string_view list_item = "rdf:li";
    std::uint64_t count = 0;
    bool in_tag = false;
    char quote = '\0';
    for (std::size_t i = 0; i < packet.size(); ++i) {
        const char c = packet[i];
        if (quote != '\0') {
            quote = c == quote ? '\0' : quote;
        } else if (in_tag) {
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                ++count;  // an attribute
            } else if (c == '>') {
                in_tag = false;
            }
        } else if (c == '<' && i + 1 < packet.size() && packet[i + 1] != '/' &&
                   packet[i + 1] != '?' && packet[i + 1] != '!') {
            in_tag = true;
            // An element; an array's items are one property's value.
            if (packet.compare(i + 1, list_item.size(), list_item) != 0) {
                ++count;
            }
        }
    }
    return count;
}
