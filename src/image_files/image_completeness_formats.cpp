// Whether an image of the fuser's other formats (BMP, GIF, PNM, Sun raster, VIFF, OpenEXR,
// Radiance HDR) is whole, by its own structure.

#include "image_files/image_completeness_formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

ImageCompleteness whole_when(bool holds) {
    return holds ? ImageCompleteness::whole : ImageCompleteness::incomplete;
}

// Whether the file holds that many bytes from that place.
bool holds(std::uint64_t file_size, std::uint64_t start, std::uint64_t bytes) {
    return start <= file_size && bytes <= file_size - start;
}

// Products and sums that a damaged header cannot make wrap around.
std::uint64_t times(std::uint64_t first, std::uint64_t second) {
    return first != 0 && second > most / first ? most : first * second;
}
std::uint64_t plus(std::uint64_t first, std::uint64_t second) {
    return second > most - first ? most : first + second;
}

std::int64_t signed_32(std::uint64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

bool is_space(int byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' ||
           byte == '\f';
}

// A decimal number of up to nine digits after white space and "#" comments; -1 where none.
std::int64_t pnm_number(ByteReader& reader, std::uint64_t& at) {
    for (int byte = byte_at(reader, at);; byte = byte_at(reader, at)) {
        if (byte == '#') {
            while (byte >= 0 && byte != '\n' && byte != '\r') {
                byte = byte_at(reader, ++at);
            }
        } else if (is_space(byte)) {
            ++at;
        } else {
            break;
        }
    }
    std::int64_t value = 0;
    int digits = 0;
    for (int byte = byte_at(reader, at); byte >= '0' && byte <= '9' && digits < 9;
         byte = byte_at(reader, ++at), ++digits) {
        value = value * 10 + (byte - '0');
    }
    return digits == 0 ? -1 : value;
}

// Walks GIF sub-blocks (a size byte and that many bytes, up to a size of 0).
bool skip_sub_blocks(ByteReader& reader, std::uint64_t& at) {
    for (;;) {
        const int size = byte_at(reader, at);
        if (size < 0) {
            return false;
        }
        at += 1 + static_cast<std::uint64_t>(size);
        if (size == 0) {
            return true;
        }
    }
}

// One Radiance scanline of width pixels from at: the new run-length form ("2 2" and the width),
// or flat pixels with the old form's repeat pixels (1 1 1 n).
bool skip_radiance_scanline(ByteReader& reader, std::uint64_t& at, std::uint64_t width) {
    const int first = byte_at(reader, at);
    const int second = byte_at(reader, at + 1);
    const int high = byte_at(reader, at + 2);
    const int low = byte_at(reader, at + 3);
    if (low < 0) {
        return false;
    }
    const bool run_length = first == 2 && second == 2 && (high & 0x80) == 0 && width >= 8 &&
                            width < 0x8000 && static_cast<std::uint64_t>(high << 8 | low) == width;
    if (run_length) {
        at += 4;
        for (int channel = 0; channel < 4; ++channel) {
            for (std::uint64_t done = 0; done < width;) {
                const int count = byte_at(reader, at);
                if (count <= 0) {
                    return false;
                }
                const std::uint64_t bytes = count > 128 ? 1 : static_cast<std::uint64_t>(count);
                done += count > 128 ? static_cast<std::uint64_t>(count - 128) : bytes;
                at += 1 + bytes;
                if (byte_at(reader, at - 1) < 0 || done > width) {
                    return false;
                }
            }
        }
        return true;
    }
    int shift = 0;
    for (std::uint64_t done = 0; done < width;) {
        const int red = byte_at(reader, at);
        const int green = byte_at(reader, at + 1);
        const int blue = byte_at(reader, at + 2);
        const int exponent = byte_at(reader, at + 3);
        if (exponent < 0) {
            return false;
        }
        at += 4;
        if (red == 1 && green == 1 && blue == 1 && shift < 32) {
            done += static_cast<std::uint64_t>(exponent) << shift;
            shift += 8;
        } else {
            ++done;
            shift = 0;
        }
    }
    return true;
}

// How many scan lines one OpenEXR chunk holds under each compression (NONE, RLE, ZIPS, ZIP, PIZ,
// PXR24, B44, B44A, DWAA, DWAB).
std::uint64_t exr_lines_per_chunk(int compression) {
    constexpr std::uint64_t lines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return compression >= 0 && compression < 10 ? lines[compression] : 0;
}

// A NUL-ended text of up to 255 bytes from at; false where it does not end.
bool exr_text(ByteReader& reader, std::uint64_t& at, std::string& text) {
    text.clear();
    for (int byte = byte_at(reader, at); byte != 0; byte = byte_at(reader, at)) {
        if (byte < 0 || text.size() == 255) {
            return false;
        }
        text += static_cast<char>(byte);
        ++at;
    }
    ++at;
    return true;
}

}  // namespace

bool is_bmp(const std::string& header) {
    return header.compare(0, 2, "BM") == 0;
}

bool is_pnm(const std::string& header) {
    return header.size() >= 3 && header[0] == 'P' && header[1] >= '1' && header[1] <= '6' &&
           is_space(static_cast<unsigned char>(header[2]));
}

bool is_sun_raster(const std::string& header) {
    return header.compare(0, 4, "\x59\xA6\x6A\x95") == 0;
}

bool is_viff(const std::string& header) {
    return header.compare(0, 2, "\xAB\x01") == 0;
}

bool is_gif(const std::string& header) {
    return header.compare(0, 6, "GIF87a") == 0 || header.compare(0, 6, "GIF89a") == 0;
}

bool is_radiance(const std::string& header) {
    return header.compare(0, 2, "#?") == 0;
}

bool is_openexr(const std::string& header) {
    return header.compare(0, 4, "\x76\x2F\x31\x01") == 0;
}

ImageCompleteness check_bmp(const ReadFilePart& read, std::uint64_t file_size) {
    const std::string header = read(0, 54);
    const std::uint64_t pixels_at = number_in(header, 10, 4, true);
    const std::uint64_t info_size = number_in(header, 14, 4, true);
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bits = 0;
    std::uint64_t compression = 0;
    if (info_size == 12 && header.size() >= 26) {  // the OS/2 header
        width = number_in(header, 18, 2, true);
        height = number_in(header, 20, 2, true);
        bits = number_in(header, 24, 2, true);
    } else if (info_size >= 40 && header.size() >= 54) {
        width = static_cast<std::uint64_t>(std::abs(signed_32(number_in(header, 18, 4, true))));
        height = static_cast<std::uint64_t>(std::abs(signed_32(number_in(header, 22, 4, true))));
        bits = number_in(header, 28, 2, true);
        compression = number_in(header, 30, 4, true);
    } else {
        return ImageCompleteness::incomplete;
    }
    // Rows of whole 4-byte words, uncompressed (BI_RGB, BI_BITFIELDS, BI_ALPHABITFIELDS); else
    // the image size the header records.
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    const std::uint64_t bytes = uncompressed
                                    ? times((plus(times(width, bits), 31) / 32) * 4, height)
                                    : number_in(header, 34, 4, true);
    return whole_when(holds(file_size, pixels_at, bytes));
}

ImageCompleteness check_pnm(const ReadFilePart& read, std::uint64_t file_size) {
    ByteReader reader{read};
    const char kind = static_cast<char>(byte_at(reader, 1));
    const bool bitmap = kind == '1' || kind == '4';
    std::uint64_t at = 2;
    const std::int64_t width = pnm_number(reader, at);
    const std::int64_t height = pnm_number(reader, at);
    const std::int64_t largest = bitmap ? 1 : pnm_number(reader, at);
    if (width < 0 || height < 0 || largest <= 0 || !is_space(byte_at(reader, at))) {
        return ImageCompleteness::incomplete;
    }
    ++at;  // the one white space byte before the raster
    const std::uint64_t channels = kind == '3' || kind == '6' ? 3 : 1;
    const std::uint64_t samples = times(
        times(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)), channels);
    if (kind >= '4') {
        const std::uint64_t bytes = kind == '4' ? times((static_cast<std::uint64_t>(width) + 7) / 8,
                                                        static_cast<std::uint64_t>(height))
                                                : times(samples, largest > 255 ? 2 : 1);
        return whole_when(holds(file_size, at, bytes));
    }
    // The plain forms: every sample in text (a bitmap's digits may stand together).
    std::uint64_t counted = 0;
    for (bool in_number = false; counted < samples; ++at) {
        const int byte = byte_at(reader, at);
        if (byte < 0) {
            return ImageCompleteness::incomplete;
        }
        const bool digit = byte >= '0' && byte <= '9';
        counted += digit && (bitmap || !in_number) ? 1 : 0;
        in_number = digit;
    }
    return ImageCompleteness::whole;
}

ImageCompleteness check_sun_raster(const ReadFilePart& read, std::uint64_t file_size) {
    const std::string header = read(0, 32);
    if (header.size() < 32) {
        return ImageCompleteness::incomplete;
    }
    const std::uint64_t width = number_in(header, 4, 4, false);
    const std::uint64_t height = number_in(header, 8, 4, false);
    const std::uint64_t depth = number_in(header, 12, 4, false);
    const std::uint64_t length = number_in(header, 16, 4, false);
    const std::uint64_t map_length = number_in(header, 28, 4, false);
    // The raster's length as recorded (the run-length encoded type's bytes; the fuser's writer
    // records its rows unpadded), or where none is, rows padded to 16 bits.
    const std::uint64_t bytes =
        length != 0 ? length : times((plus(times(width, depth), 15) / 16) * 2, height);
    return whole_when(holds(file_size, plus(32, map_length), bytes));
}

ImageCompleteness check_viff(const ReadFilePart& read, std::uint64_t file_size) {
    constexpr std::uint64_t header_size = 1024;
    const std::string header = read(0, header_size);
    if (header.size() < header_size) {
        return ImageCompleteness::incomplete;
    }
    constexpr char big_endian_machine = 0x2;
    const bool little = header[4] != big_endian_machine;
    const auto field = [&header, little](std::size_t at) {
        return number_in(header, at, 4, little);
    };
    const auto sample_bytes = [](std::uint64_t storage) -> std::uint64_t {
        switch (storage) {
            case 1:  // bytes
                return 1;
            case 2:  // shorts
                return 2;
            case 4:  // ints
            case 5:  // floats
                return 4;
            case 6:  // complex
            case 9:  // doubles
                return 8;
            case 10:  // double complex
                return 16;
            default:
                return 0;
        }
    };
    const std::uint64_t width = field(520);
    const std::uint64_t height = field(524);
    const std::uint64_t images = field(556);
    const std::uint64_t bands = field(560);
    const std::uint64_t storage = field(564);
    const std::uint64_t encoding = field(568);
    const std::uint64_t map_scheme = field(572);
    constexpr std::uint64_t bits = 0;
    if (encoding != 0 || (storage != bits && sample_bytes(storage) == 0)) {
        return ImageCompleteness::unknown_format;  // compressed, or of a kind not known here
    }
    const std::uint64_t planes = times(times(height, bands), images);
    const std::uint64_t data = storage == bits ? times((width + 7) / 8, planes)
                                               : times(times(width, sample_bytes(storage)), planes);
    const std::uint64_t maps =
        map_scheme == 0 ? 0 : times(times(field(580), field(584)), sample_bytes(field(576)));
    return whole_when(holds(file_size, header_size, plus(data, maps)));
}

ImageCompleteness check_gif(const ReadFilePart& read, std::uint64_t) {
    ByteReader reader{read};
    const int screen_flags = byte_at(reader, 10);
    if (screen_flags < 0) {
        return ImageCompleteness::incomplete;
    }
    const auto colour_table = [](int flags) -> std::uint64_t {
        return (flags & 0x80) != 0 ? 3u << ((flags & 7) + 1) : 0;
    };
    std::uint64_t at = 13 + colour_table(screen_flags);
    for (;;) {
        switch (byte_at(reader, at)) {
            case 0x3B:  // the trailer
                return ImageCompleteness::whole;
            case 0x21:  // an extension: its label, then its sub-blocks
                at += 2;
                if (!skip_sub_blocks(reader, at)) {
                    return ImageCompleteness::incomplete;
                }
                break;
            case 0x2C: {  // an image: its descriptor, colour table, code size and data
                const int image_flags = byte_at(reader, at + 9);
                if (image_flags < 0) {
                    return ImageCompleteness::incomplete;
                }
                at += 10 + colour_table(image_flags) + 1;
                if (!skip_sub_blocks(reader, at)) {
                    return ImageCompleteness::incomplete;
                }
                break;
            }
            default:
                return ImageCompleteness::incomplete;
        }
    }
}

ImageCompleteness check_radiance(const ReadFilePart& read, std::uint64_t) {
    ByteReader reader{read};
    // Header lines up to an empty one, then the resolution line ("-Y 23 +X 37").
    constexpr std::uint64_t longest_header = 1 << 16;
    std::uint64_t at = 0;
    for (int previous = 0;; ++at) {
        const int byte = byte_at(reader, at);
        if (byte < 0 || at > longest_header) {
            return ImageCompleteness::incomplete;
        }
        if (byte == '\n' && previous == '\n') {
            break;
        }
        previous = byte;
    }
    std::string resolution;
    for (int byte = byte_at(reader, ++at); byte != '\n'; byte = byte_at(reader, ++at)) {
        if (byte < 0 || resolution.size() > 64) {
            return ImageCompleteness::incomplete;
        }
        resolution += static_cast<char>(byte);
    }
    ++at;
    unsigned long lines = 0;
    unsigned long width = 0;
    char first_axis[3] = {};
    char second_axis[3] = {};
    if (std::sscanf(resolution.c_str(), "%2s %lu %2s %lu", first_axis, &lines, second_axis,
                    &width) != 4 ||
        width == 0 || lines == 0) {
        return ImageCompleteness::incomplete;
    }
    for (unsigned long line = 0; line < lines; ++line) {
        if (!skip_radiance_scanline(reader, at, width)) {
            return ImageCompleteness::incomplete;
        }
    }
    return ImageCompleteness::whole;
}

ImageCompleteness check_openexr(const ReadFilePart& read, std::uint64_t file_size) {
    ByteReader reader{read};
    const std::string version = read(4, 4);
    constexpr std::uint64_t tiled = 0x200;
    constexpr std::uint64_t deep = 0x800;
    constexpr std::uint64_t multipart = 0x1000;
    if (version.size() < 4) {
        return ImageCompleteness::incomplete;
    }
    if ((number_in(version, 0, 4, true) & (tiled | deep | multipart)) != 0) {
        return ImageCompleteness::unknown_format;
    }
    int compression = -1;
    std::int64_t first_line = 0;
    std::int64_t last_line = -1;
    std::uint64_t at = 8;
    std::string name;
    std::string type;
    for (int attributes = 0;; ++attributes) {
        if (attributes > 1024 || !exr_text(reader, at, name)) {
            return ImageCompleteness::incomplete;
        }
        if (name.empty()) {
            break;
        }
        const std::string size_bytes = exr_text(reader, at, type) ? read(at, 4) : std::string();
        if (size_bytes.size() < 4) {
            return ImageCompleteness::incomplete;
        }
        const std::uint64_t size = number_in(size_bytes, 0, 4, true);
        at += 4;
        if (name == "compression") {
            compression = byte_at(reader, at);
        } else if (name == "dataWindow") {
            const std::string window = read(at, 16);
            first_line = signed_32(number_in(window, 4, 4, true));
            last_line = signed_32(number_in(window, 12, 4, true));
        }
        at = plus(at, size);
    }
    const std::uint64_t lines_per_chunk = exr_lines_per_chunk(compression);
    if (lines_per_chunk == 0 || last_line < first_line) {
        return ImageCompleteness::incomplete;
    }
    const auto lines = static_cast<std::uint64_t>(last_line - first_line + 1);
    const std::uint64_t chunks = (lines + lines_per_chunk - 1) / lines_per_chunk;
    if (!holds(file_size, at, times(chunks, 8))) {
        return ImageCompleteness::incomplete;
    }
    // Every chunk the offset table lists: its line number, its size, then that many bytes.
    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
        const std::string offset_bytes = read(at + chunk * 8, 8);
        const std::uint64_t offset = number_in(offset_bytes, 0, 8, true);
        const std::string chunk_head = read(offset, 8);
        if (offset_bytes.size() < 8 || chunk_head.size() < 8 ||
            !holds(file_size, plus(offset, 8), number_in(chunk_head, 4, 4, true))) {
            return ImageCompleteness::incomplete;
        }
    }
    return ImageCompleteness::whole;
}
