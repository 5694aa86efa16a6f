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

std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    return number_bytes(data.size(), 4, false) + typed +
           number_bytes(crc32_update(0xFFFFFFFFu, typed) ^ 0xFFFFFFFFu, 4, false);
}

std::optional<std::uint64_t> end_of_png_header(const ReadFilePart& read, std::uint64_t file_size) {
    std::optional<std::uint64_t> end;
    walk_png_chunks(read, file_size, [&end](const PngChunk& chunk) {
        if (chunk.type == "IHDR" && chunk.at == png_signature.size()) {
            end = chunk.at + 12 + chunk.length;
        }
        return false;
    });
    return end;
}
