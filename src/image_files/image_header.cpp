// An image's width, height, channels and bits from its TIFF, PNG or JPEG header.

#include "image_files/image_header.h"

#include "image_files/jpeg_segments.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"

#include <cmath>
#include <vector>

namespace {

// More entries than any real directory has: a damaged count reads no further than this.
constexpr std::uint64_t max_entries = 512;

struct Bytes {
    const std::string& data;
    bool little_endian;

    bool has(std::size_t at, std::size_t size) const {
        return at <= data.size() && size <= data.size() - at;
    }
    std::uint32_t number(std::size_t at, std::size_t size) const {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte =
                static_cast<std::uint8_t>(data[at + (little_endian ? size - 1 - i : i)]);
            value = value << 8 | byte;
        }
        return value;
    }
};

// One directory (page): the shape its tags give, with TIFF's defaults for a tag left out
// (one channel of one bit); nothing where a dimension is missing. The tags are SHORT or LONG;
// BITS_PER_SAMPLE, whose values may lie elsewhere in the file, counts by its first.
std::optional<ImageShape> page_shape(const ReadFilePart& read, const TiffLayout& layout,
                                     const TiffDirectory& directory) {
    ImageShape shape{0, 0, 1, 1};
    for (const TiffEntry& entry : directory.entries) {
        if (entry.type != tiff_type_short && entry.type != tiff_type_long) {
            continue;
        }
        const std::vector<std::uint64_t> values = tiff_entry_values(read, layout, entry, 1);
        const auto value = static_cast<std::uint32_t>(values.empty() ? 0 : values.front());
        switch (entry.tag) {
            case tiff_tag_image_width:
                shape.width = value;
                break;
            case tiff_tag_image_length:
                shape.height = value;
                break;
            case tiff_tag_bits_per_sample:
                shape.bits = value;
                break;
            case tiff_tag_samples_per_pixel:
                shape.channels = value;
                break;
            default:
                break;
        }
    }
    if (shape.width == 0 || shape.height == 0 || shape.channels == 0 || shape.bits == 0) {
        return std::nullopt;
    }
    return shape;
}

std::uint64_t pixels(const ImageShape& shape) {
    return std::uint64_t{shape.width} * shape.height;
}

// A few pages are enough to pass a thumbnail or a preview; the chain may loop.
constexpr int max_pages = 16;

// PNG: the IHDR chunk, which comes first.
std::optional<ImageShape> png_shape(const ReadFilePart& read) {
    const std::string header = read(0, 8 + 8 + 13);
    if (header.size() < 29 || header.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    const Bytes bytes{header, false};
    const std::uint32_t colour_type = bytes.number(25, 1);
    // Grey, -, RGB, palette, grey and alpha, -, RGBA.
    static const std::uint32_t channels_of_type[] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint32_t channels = colour_type < 7 ? channels_of_type[colour_type] : 0;
    const ImageShape shape{bytes.number(16, 4), bytes.number(20, 4), channels, bytes.number(24, 1)};
    if (shape.width == 0 || shape.height == 0 || shape.channels == 0 || shape.bits == 0) {
        return std::nullopt;
    }
    return shape;
}

// JPEG: the first start-of-frame segment, past the segments before it (APP, DQT, DHT, ...);
// nothing where a scan or the end comes first.
std::optional<ImageShape> jpeg_shape(const ReadFilePart& read) {
    std::optional<ImageShape> shape;
    walk_jpeg_segments(read, unknown_file_size, [&read, &shape](const JpegSegment& segment) {
        if (!is_start_of_frame(segment.marker)) {
            return segment.marker != 0xDA;
        }
        const std::string frame = read(segment.at, 10);
        const Bytes bytes{frame, false};
        if (bytes.has(0, 10)) {
            shape = ImageShape{bytes.number(7, 2), bytes.number(5, 2), bytes.number(9, 1),
                               bytes.number(4, 1)};
        }
        return false;
    });
    if (!shape || shape->width == 0 || shape->height == 0 || shape->channels == 0 ||
        shape->bits == 0) {
        return std::nullopt;
    }
    return shape;
}

}  // namespace

std::optional<ImageShape> read_tiff_shape(const ReadFilePart& read) {
    const std::string header = read(0, 16);
    const std::optional<TiffLayout> layout = tiff_layout(header);
    if (!layout) {
        return std::nullopt;
    }
    // The largest page: a writer may put a thumbnail or a preview first.
    std::optional<ImageShape> largest;
    std::uint64_t offset = first_tiff_directory(*layout, header);
    for (int page = 0; page < max_pages && offset != 0; ++page) {
        const std::optional<TiffDirectory> directory =
            read_tiff_directory(read, *layout, offset, max_entries);
        const std::optional<ImageShape> shape =
            directory ? page_shape(read, *layout, *directory) : std::nullopt;
        if (!shape) {
            break;
        }
        if (!largest || pixels(*shape) > pixels(*largest)) {
            largest = shape;
        }
        offset = directory->next.value_or(0);
    }
    return largest;
}

std::optional<ImageShape> read_image_shape(const ReadFilePart& read) {
    const std::string signature = read(0, 8);
    if (signature.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) {
        return png_shape(read);
    }
    if (is_jpeg(signature)) {
        return jpeg_shape(read);
    }
    return read_tiff_shape(read);
}

ImageShape shape_from_file_size(std::uint64_t bytes) {
    constexpr std::uint64_t bytes_per_pixel = 4;
    const auto side = static_cast<std::uint32_t>(
        std::ceil(std::sqrt(static_cast<double>(bytes / bytes_per_pixel))));
    return ImageShape{side, side, 4, 8};
}

ReadFilePart reader_of_bytes(const std::string& bytes) {
    return [&bytes](std::uint64_t offset, std::size_t size) {
        return offset < bytes.size() ? bytes.substr(static_cast<std::size_t>(offset), size)
                                     : std::string();
    };
}
