// The first frame's metadata encoded by the metadata library, in memory.

#include "metadata/encoded_metadata.h"

#include <algorithm>

namespace {

std::string bytes_of(Exiv2::MemIo& io) {
    if (io.size() == 0) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(io.mmap()),
                       static_cast<std::size_t>(io.size()));
}

// The size of the EXIF's structure as the library lays it out whole: its encoder for JPEG's EXIF
// leaves out tags of its own choosing, silently, beyond a segment's size.
std::size_t whole_size(const Exiv2::ExifData& exif, Exiv2::ByteOrder byte_order) {
    Exiv2::MemIo io;
    Exiv2::TiffParser::encode(io, nullptr, 0, byte_order, exif, Exiv2::IptcData(),
                              Exiv2::XmpData());
    return static_cast<std::size_t>(io.size());
}

}  // namespace

EncodedExif encode_exif(Exiv2::ExifData exif, Exiv2::ByteOrder byte_order, std::size_t max_size) {
    EncodedExif encoded;
    while (!exif.empty() && whole_size(exif, byte_order) > max_size) {
        const auto largest = std::max_element(
            exif.begin(), exif.end(), [](const Exiv2::Exifdatum& a, const Exiv2::Exifdatum& b) {
                return a.size() < b.size();
            });
        encoded.left_out.push_back(largest->key());
        exif.erase(largest);
    }
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, byte_order, exif);
    encoded.bytes.assign(blob.begin(), blob.end());
    encoded.kept = std::move(exif);
    return encoded;
}

std::string encode_metadata_tiff(const Exiv2::ExifData& exif, const Exiv2::IptcData& iptc,
                                 const Exiv2::XmpData& xmp, Exiv2::ByteOrder byte_order) {
    Exiv2::MemIo io;
    Exiv2::TiffParser::encode(io, nullptr, 0, byte_order, exif, iptc, xmp);
    return bytes_of(io);
}

Exiv2::ExifData decoded_exif(const std::string& bytes) {
    Exiv2::ExifData exif;
    if (!bytes.empty()) {
        Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                  static_cast<std::uint32_t>(bytes.size()));
    }
    return exif;
}
