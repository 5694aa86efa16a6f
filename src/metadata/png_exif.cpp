// A PNG's EXIF in its own eXIf chunk.

#include "metadata/png_exif.h"

#include <cstdint>

#include "image_files/file_bytes.h"
#include "image_files/png_chunks.h"
#include "platform/files/path_queries.h"

namespace {

std::string big_endian_32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xFF),
            static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

bool write_all(Exiv2::BasicIo& io, const std::string& bytes) {
    return io.write(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                    static_cast<long>(bytes.size())) == static_cast<long>(bytes.size());
}

}  // namespace

bool add_png_exif_chunk(const std::string& png, const Exiv2::ExifData& exif,
                        Exiv2::ByteOrder byte_order) {
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, byte_order, exif);
    if (blob.empty()) {
        return true;
    }
    constexpr std::size_t signature_and_header = 8 + 4 + 4 + 13 + 4;
    Exiv2::FileIo source(png);
    if (source.open("rb") != 0) {
        return false;
    }
    std::string head(signature_and_header, '\0');
    if (source.read(reinterpret_cast<Exiv2::byte*>(&head[0]), static_cast<long>(head.size())) !=
            static_cast<long>(head.size()) ||
        !is_png(head) || head.compare(12, 4, "IHDR") != 0) {
        return false;
    }
    const std::string data(blob.begin(), blob.end());
    const std::string typed = "eXIf" + data;
    const std::string chunk = big_endian_32(static_cast<std::uint32_t>(data.size())) + typed +
                              big_endian_32(crc32_update(0xFFFFFFFFu, typed) ^ 0xFFFFFFFFu);
    Exiv2::FileIo copy(png + "-exif");
    if (copy.open("w+b") != 0) {
        return false;
    }
    bool written = write_all(copy, head) && write_all(copy, chunk);
    std::string block(64 * 1024, '\0');
    for (long got = 0; written && (got = source.read(reinterpret_cast<Exiv2::byte*>(&block[0]),
                                                     static_cast<long>(block.size()))) > 0;) {
        written = write_all(copy, block.substr(0, static_cast<std::size_t>(got)));
    }
    written = written && source.error() == 0 && !copy.error();
    source.close();
    copy.close();
    if (!written) {
        remove_file(png + "-exif");
        return false;
    }
    // The copy takes the file's place by a rename.
    Exiv2::FileIo target(png);
    target.transfer(copy);
    return true;
}
