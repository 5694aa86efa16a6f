// A PNG file's chunks, walked in order.

#include "image_files/png_chunks.h"

#include "image_files/file_bytes.h"

namespace {

const std::string png_signature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

bool is_png(const std::string& header) {
    return header.compare(0, png_signature.size(), png_signature) == 0;
}

void walk_png_chunks(const ReadFilePart& read, std::uint64_t file_size,
                     const std::function<bool(const PngChunk&)>& visit) {
    if (!is_png(read(0, png_signature.size()))) {
        return;
    }
    // Each chunk: its length (4 bytes), its type (4), its data, its CRC (4).
    for (std::uint64_t at = png_signature.size(); at <= file_size && file_size - at >= 12;) {
        const std::string head = read(at, 8);
        if (head.size() < 8 || head.compare(4, 4, "IEND") == 0) {
            return;
        }
        const std::uint64_t length = number_in(head, 0, 4, false);
        if (length > file_size - at - 12 || !visit(PngChunk{head.substr(4, 4), at, length})) {
            return;
        }
        at += 12 + length;
    }
}
