// A JPEG result's segments, with new ones in place of its own metadata.

#include "image_files/jpeg_with_segments.h"

#include "image_files/file_bytes.h"
#include "image_files/jpeg_segments.h"

namespace {

constexpr int app0 = 0xE0;
constexpr int app1 = 0xE1;
constexpr int app13 = 0xED;
constexpr int start_of_scan = 0xDA;

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// The segments of metadata that the new ones replace.
bool is_replaced(int marker, const std::string& data_start) {
    if (marker == app1) {
        return starts_with(data_start, std::string("Exif\0", 5)) ||
               starts_with(data_start, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) ||
               starts_with(data_start, std::string("http://ns.adobe.com/xmp/extension/\0", 35));
    }
    return marker == app13 && starts_with(data_start, std::string("Photoshop 3.0\0", 14));
}

}  // namespace

std::string jpeg_segment(int marker, const std::string& data) {
    return std::string{'\xFF', static_cast<char>(marker)} +
           number_bytes(data.size() + 2, 2, false) + data;
}

JpegWithSegments jpeg_with_segments(const ReadFilePart& read, std::uint64_t size,
                                    const std::vector<std::string>& segments,
                                    const JfifDensity& density) {
    JpegWithSegments made;
    std::string added;
    for (const std::string& segment : segments) {
        added += segment;
    }
    made.pieces.push_back(FilePiece{"\xFF\xD8", 0, 0});
    bool placed = false;
    std::uint64_t scan_at = 0;
    const JpegWalk walk = walk_jpeg_segments(read, size, [&](const JpegSegment& segment) {
        if (segment.marker == start_of_scan) {
            scan_at = segment.at;
            return false;
        }
        const std::uint64_t whole = segment.length == 0 ? 2 : 2 + segment.length;
        const std::string data_start = read(segment.at + 4, 35);
        if (segment.marker == app0 && !placed && segment.length >= 16 &&
            starts_with(data_start, std::string("JFIF\0", 5))) {
            // Its signature (5 bytes) and version (2), then the unit (1) and densities (2, 2).
            std::string header = read(segment.at, static_cast<std::size_t>(whole));
            header[11] = static_cast<char>(density.unit);
            header.replace(12, 4,
                           number_bytes(density.x, 2, false) + number_bytes(density.y, 2, false));
            made.pieces.push_back(FilePiece{header + added, 0, 0});
            placed = true;
            return true;
        }
        if (segment.length > 0 && is_replaced(segment.marker, data_start)) {
            return true;
        }
        if (!placed) {
            made.pieces.push_back(FilePiece{added, 0, 0});
            placed = true;
        }
        made.pieces.push_back(FilePiece{"", segment.at, whole});
        return true;
    });
    if (walk != JpegWalk::stopped || scan_at == 0) {
        made.pieces.clear();
        made.why_not = "the result's segments do not read up to its image data";
        return made;
    }
    if (!placed) {
        made.pieces.push_back(FilePiece{added, 0, 0});
    }
    made.pieces.push_back(FilePiece{"", scan_at, size - scan_at});
    return made;
}
