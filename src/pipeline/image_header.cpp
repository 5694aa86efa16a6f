#include "pipeline/image_header.h"

#include <cmath>
#include <vector>

namespace {

constexpr std::uint16_t tag_image_width = 256;
constexpr std::uint16_t tag_image_length = 257;
constexpr std::uint16_t tag_bits_per_sample = 258;
constexpr std::uint16_t tag_samples_per_pixel = 277;
constexpr std::uint16_t type_short = 3;
constexpr std::uint16_t type_long = 4;
constexpr std::size_t entry_size = 12;
// More entries than any real directory has: a damaged count reads no further than this.
constexpr std::size_t max_entries = 512;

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

// The value of an entry of one SHORT or LONG; for BITS_PER_SAMPLE, whose values may lie
// elsewhere in the file, the first of them.
std::optional<std::uint32_t> entry_value(const Bytes& entry, const ReadFilePart& read) {
    const std::uint32_t type = entry.number(2, 2);
    const std::uint32_t count = entry.number(4, 4);
    if ((type != type_short && type != type_long) || count == 0) {
        return std::nullopt;
    }
    const std::size_t size = type == type_short ? 2 : 4;
    if (count * size <= 4) {
        return entry.number(8, size);
    }
    const std::string elsewhere = read(entry.number(8, 4), size);
    const Bytes value{elsewhere, entry.little_endian};
    if (!value.has(0, size)) {
        return std::nullopt;
    }
    return value.number(0, size);
}

}  // namespace

namespace {

// One directory (page) of a classic TIFF file.
std::optional<ImageShape> tiff_page_shape(const ReadFilePart& read, bool little_endian,
                                          std::uint32_t directory, std::uint32_t& next) {
    const std::string count_bytes = read(directory, 2);
    const Bytes count{count_bytes, little_endian};
    if (!count.has(0, 2)) {
        return std::nullopt;
    }
    const std::size_t entries = count.number(0, 2);
    if (entries == 0 || entries > max_entries) {
        return std::nullopt;
    }
    const std::string table = read(std::uint64_t{directory} + 2, entries * entry_size + 4);
    if (table.size() < entries * entry_size) {
        return std::nullopt;
    }
    const Bytes after{table, little_endian};
    next = after.has(entries * entry_size, 4) ? after.number(entries * entry_size, 4) : 0;
    ImageShape shape;
    shape.channels = 1;  // the defaults where a tag is left out
    shape.bits = 1;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string entry_bytes = table.substr(i * entry_size, entry_size);
        const Bytes entry{entry_bytes, little_endian};
        const std::optional<std::uint32_t> value = entry_value(entry, read);
        switch (entry.number(0, 2)) {
            case tag_image_width:
                shape.width = value.value_or(0);
                break;
            case tag_image_length:
                shape.height = value.value_or(0);
                break;
            case tag_bits_per_sample:
                shape.bits = value.value_or(0);
                break;
            case tag_samples_per_pixel:
                shape.channels = value.value_or(0);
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

// BigTIFF: 8-byte counts and offsets, 20-byte entries; the shape's tags are SHORT or LONG.
std::optional<ImageShape> bigtiff_shape(const ReadFilePart& read, bool little_endian,
                                        const std::string& header) {
    const auto number = [little_endian](const std::string& bytes, std::size_t at,
                                        std::size_t size) -> std::uint64_t {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size && at + size <= bytes.size(); ++i) {
            value = value << 8 |
                    static_cast<std::uint8_t>(bytes[at + (little_endian ? size - 1 - i : i)]);
        }
        return value;
    };
    std::optional<ImageShape> largest;
    std::uint64_t directory = number(header, 8, 8);
    for (int page = 0; page < max_pages && directory != 0; ++page) {
        const std::string count_bytes = read(directory, 8);
        const std::uint64_t entries = number(count_bytes, 0, 8);
        if (count_bytes.size() < 8 || entries == 0 || entries > max_entries) {
            break;
        }
        constexpr std::size_t big_entry = 20;
        const std::string table =
            read(directory + 8, static_cast<std::size_t>(entries) * big_entry + 8);
        if (table.size() < entries * big_entry) {
            break;
        }
        ImageShape shape{0, 0, 1, 1};
        for (std::size_t i = 0; i < entries; ++i) {
            const std::size_t at = i * big_entry;
            const std::uint64_t tag = number(table, at, 2);
            const std::uint64_t type = number(table, at + 2, 2);
            const std::uint64_t count = number(table, at + 4, 8);
            const std::size_t size = type == type_short ? 2 : type == type_long ? 4 : 0;
            if (size == 0 || count == 0) {
                continue;
            }
            std::uint64_t value = number(table, at + 12, size);
            if (count * size > 8) {
                value = number(read(number(table, at + 12, 8), size), 0, size);
            }
            const auto narrow = static_cast<std::uint32_t>(value);
            if (tag == tag_image_width) {
                shape.width = narrow;
            } else if (tag == tag_image_length) {
                shape.height = narrow;
            } else if (tag == tag_bits_per_sample) {
                shape.bits = narrow;
            } else if (tag == tag_samples_per_pixel) {
                shape.channels = narrow;
            }
        }
        if (shape.width != 0 && shape.height != 0 && shape.channels != 0 && shape.bits != 0 &&
            (!largest || pixels(shape) > pixels(*largest))) {
            largest = shape;
        }
        directory = number(table, static_cast<std::size_t>(entries) * big_entry, 8);
    }
    return largest;
}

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

// JPEG: the first start-of-frame segment, past the segments before it (APP, DQT, DHT, ...).
std::optional<ImageShape> jpeg_shape(const ReadFilePart& read) {
    std::uint64_t at = 2;
    constexpr int max_segments = 256;
    for (int segment = 0; segment < max_segments; ++segment) {
        const std::string marker = read(at, 10);
        const Bytes bytes{marker, false};
        if (!bytes.has(0, 4) || bytes.number(0, 1) != 0xFF) {
            return std::nullopt;
        }
        const std::uint32_t code = bytes.number(1, 1);
        if (code == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        const std::uint32_t length = bytes.number(2, 2);
        // SOF0 to SOF15, but for DHT (C4), JPG (C8) and DAC (CC).
        const bool start_of_frame =
            code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (start_of_frame) {
            if (!bytes.has(0, 10)) {
                return std::nullopt;
            }
            const ImageShape shape{bytes.number(7, 2), bytes.number(5, 2), bytes.number(9, 1),
                                   bytes.number(4, 1)};
            if (shape.width == 0 || shape.height == 0 || shape.channels == 0 || shape.bits == 0) {
                return std::nullopt;
            }
            return shape;
        }
        if (code == 0xDA || code == 0xD9 || length < 2) {  // the scan or the end, before a frame
            return std::nullopt;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageShape> read_tiff_shape(const ReadFilePart& read) {
    const std::string header = read(0, 16);
    if (header.size() < 8 || !(header.compare(0, 4, std::string("II*\0", 4)) == 0 ||
                               header.compare(0, 4, std::string("MM\0*", 4)) == 0 ||
                               header.compare(0, 4, std::string("II+\0", 4)) == 0 ||
                               header.compare(0, 4, std::string("MM\0+", 4)) == 0)) {
        return std::nullopt;
    }
    const bool little_endian = header[0] == 'I';
    if (header[2] == '+' || header[3] == '+') {
        return bigtiff_shape(read, little_endian, header);
    }
    // The largest page: a writer may put a thumbnail or a preview first.
    std::optional<ImageShape> largest;
    std::uint32_t directory = Bytes{header, little_endian}.number(4, 4);
    for (int page = 0; page < max_pages && directory != 0; ++page) {
        std::uint32_t next = 0;
        const std::optional<ImageShape> shape =
            tiff_page_shape(read, little_endian, directory, next);
        if (!shape) {
            break;
        }
        if (!largest || pixels(*shape) > pixels(*largest)) {
            largest = shape;
        }
        directory = next;
    }
    return largest;
}

std::optional<ImageShape> read_image_shape(const ReadFilePart& read) {
    const std::string signature = read(0, 8);
    if (signature.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) {
        return png_shape(read);
    }
    if (signature.compare(0, 2, "\xFF\xD8") == 0) {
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
