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

std::optional<ImageShape> read_tiff_shape(const ReadFilePart& read) {
    const std::string header = read(0, 8);
    if (header.size() < 8 || !(header.compare(0, 4, std::string("II*\0", 4)) == 0 ||
                               header.compare(0, 4, std::string("MM\0*", 4)) == 0)) {
        return std::nullopt;
    }
    const bool little_endian = header[0] == 'I';
    const std::uint32_t directory = Bytes{header, little_endian}.number(4, 4);
    const std::string count_bytes = read(directory, 2);
    const Bytes count{count_bytes, little_endian};
    if (!count.has(0, 2)) {
        return std::nullopt;
    }
    const std::size_t entries = count.number(0, 2);
    if (entries == 0 || entries > max_entries) {
        return std::nullopt;
    }
    const std::string table = read(std::uint64_t{directory} + 2, entries * entry_size);
    if (table.size() < entries * entry_size) {
        return std::nullopt;
    }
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

ImageShape shape_from_file_size(std::uint64_t bytes) {
    constexpr std::uint64_t bytes_per_pixel = 4;
    const auto side = static_cast<std::uint32_t>(
        std::ceil(std::sqrt(static_cast<double>(bytes / bytes_per_pixel))));
    return ImageShape{side, side, 4, 8};
}
