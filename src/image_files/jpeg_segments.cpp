// A JPEG file walked segment by segment.

#include "image_files/jpeg_segments.h"

#include <optional>

#include "image_files/file_bytes.h"

namespace {

constexpr int start_of_scan = 0xDA;
constexpr int end_of_image = 0xD9;

bool is_restart(int marker) {
    return marker >= 0xD0 && marker <= 0xD7;
}

// Past the entropy-coded data that starts there: the position of the marker that ends it, or
// nothing where the file ends first.
std::optional<std::uint64_t> end_of_scan_data(ByteReader& reader, std::uint64_t at) {
    for (;;) {
        const int byte = byte_at(reader, at);
        if (byte < 0) {
            return std::nullopt;
        }
        if (byte != 0xFF) {
            ++at;
            continue;
        }
        const int next = byte_at(reader, at + 1);
        if (next == 0x00 || is_restart(next) || next == 0xFF) {
            at += next == 0xFF ? 1 : 2;
            continue;
        }
        return at;
    }
}

}  // namespace

bool is_jpeg(const std::string& header) {
    return header.compare(0, 2, "\xFF\xD8") == 0;
}

bool is_start_of_frame(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

JpegWalk walk_jpeg_segments(const ReadFilePart& read, std::uint64_t file_size,
                            const std::function<bool(const JpegSegment&)>& visit) {
    ByteReader reader{read};
    std::uint64_t at = 2;
    bool in_scan = false;
    while (at < file_size) {
        if (in_scan) {
            const std::optional<std::uint64_t> end = end_of_scan_data(reader, at);
            if (!end) {
                return JpegWalk::cut_short;
            }
            at = *end;
            in_scan = false;
        }
        if (byte_at(reader, at) != 0xFF) {
            return JpegWalk::cut_short;
        }
        int marker = byte_at(reader, at + 1);
        while (marker == 0xFF) {  // fill bytes
            ++at;
            marker = byte_at(reader, at + 1);
        }
        if (marker < 0) {
            return JpegWalk::cut_short;
        }
        JpegSegment segment{marker, at, 0};
        // Markers that stand alone: the end, a restart, TEM.
        if (marker != end_of_image && !is_restart(marker) && marker != 0x01) {
            const int high = byte_at(reader, at + 2);
            const int low = byte_at(reader, at + 3);
            if (high < 0 || low < 0) {
                return JpegWalk::cut_short;
            }
            segment.length =
                static_cast<std::uint64_t>(high) << 8 | static_cast<std::uint64_t>(low);
            if (segment.length < 2 ||
                (file_size != unknown_file_size && segment.length + 2 > file_size - at)) {
                return JpegWalk::cut_short;
            }
        }
        if (!visit(segment)) {
            return JpegWalk::stopped;
        }
        if (marker == end_of_image) {
            return JpegWalk::end_of_image;
        }
        at += 2 + segment.length;
        in_scan = marker == start_of_scan;
    }
    return JpegWalk::cut_short;
}
