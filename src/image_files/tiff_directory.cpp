// A TIFF file's header, directories and entry values, read as far as the file goes.

#include "image_files/tiff_directory.h"

#include <algorithm>

#include "image_files/file_bytes.h"
#include "image_files/tiff_tags.h"

namespace {

std::size_t field_size(const TiffLayout& layout) {
    return layout.big ? 8 : 4;
}

}  // namespace

std::optional<TiffLayout> tiff_layout(const std::string& header) {
    const bool little = header.compare(0, 2, "II") == 0;
    if ((!little && header.compare(0, 2, "MM") != 0) || header.size() < 8) {
        return std::nullopt;
    }
    const std::uint64_t version = number_in(header, 2, 2, little);
    if (version == 42) {
        return TiffLayout{little, false};
    }
    if (version == 43 && header.size() >= 16) {
        return TiffLayout{little, true};
    }
    return std::nullopt;
}

std::uint64_t first_tiff_directory(const TiffLayout& layout, const std::string& header) {
    return layout.big ? number_in(header, 8, 8, layout.little_endian)
                      : number_in(header, 4, 4, layout.little_endian);
}

std::optional<TiffDirectory> read_tiff_directory(const ReadFilePart& read, const TiffLayout& layout,
                                                 std::uint64_t offset, std::uint64_t max_entries) {
    const std::size_t count_size = layout.big ? 8 : 2;
    const std::size_t entry_size = layout.big ? 20 : 12;
    const std::string count_bytes = read(offset, count_size);
    const std::uint64_t count = number_in(count_bytes, 0, count_size, layout.little_endian);
    if (count_bytes.size() < count_size || count == 0 || count > max_entries) {
        return std::nullopt;
    }
    const std::size_t table_size = static_cast<std::size_t>(count) * entry_size;
    const std::string table = read(offset + count_size, table_size + field_size(layout));
    if (table.size() < table_size) {
        return std::nullopt;
    }
    TiffDirectory directory;
    const std::size_t counted_size = layout.big ? 8 : 4;
    for (std::size_t at = 0; at < table_size; at += entry_size) {
        TiffEntry entry;
        entry.tag = static_cast<std::uint16_t>(number_in(table, at, 2, layout.little_endian));
        entry.type = static_cast<std::uint16_t>(number_in(table, at + 2, 2, layout.little_endian));
        entry.count = number_in(table, at + 4, counted_size, layout.little_endian);
        entry.field = table.substr(at + 4 + counted_size, field_size(layout));
        entry.field_at = offset + count_size + at + 4 + counted_size;
        directory.entries.push_back(std::move(entry));
    }
    if (table.size() >= table_size + field_size(layout)) {
        directory.next = number_in(table, table_size, field_size(layout), layout.little_endian);
    }
    return directory;
}

std::size_t tiff_type_size(std::uint16_t type) {
    switch (type) {
        case tiff_type_byte:
        case tiff_type_ascii:
        case tiff_type_sbyte:
        case tiff_type_undefined:
            return 1;
        case tiff_type_short:
        case tiff_type_sshort:
            return 2;
        case tiff_type_long:
        case tiff_type_slong:
        case tiff_type_float:
        case tiff_type_ifd:
            return 4;
        case tiff_type_rational:
        case tiff_type_srational:
        case tiff_type_double:
        case tiff_type_long8:
        case tiff_type_slong8:
        case tiff_type_ifd8:
            return 8;
        default:
            return 0;
    }
}

std::optional<std::uint64_t> tiff_values_offset(const TiffLayout& layout, const TiffEntry& entry) {
    const std::size_t size = tiff_type_size(entry.type);
    if (size == 0 || entry.count <= field_size(layout) / size) {
        return std::nullopt;
    }
    return number_in(entry.field, 0, field_size(layout), layout.little_endian);
}

std::vector<std::uint64_t> tiff_entry_values(const ReadFilePart& read, const TiffLayout& layout,
                                             const TiffEntry& entry, std::uint64_t max_count) {
    const std::size_t size = tiff_type_size(entry.type);
    const std::uint64_t wanted = std::min(entry.count, max_count);
    if (size == 0 || wanted == 0) {
        return {};
    }
    const std::optional<std::uint64_t> offset = tiff_values_offset(layout, entry);
    const std::string data =
        offset ? read(*offset, static_cast<std::size_t>(wanted * size)) : entry.field;
    std::vector<std::uint64_t> values;
    for (std::size_t at = 0; values.size() < wanted && at + size <= data.size(); at += size) {
        values.push_back(number_in(data, at, size, layout.little_endian));
    }
    return values;
}
