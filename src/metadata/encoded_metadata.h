#pragma once

// The first frame's metadata as the bytes each kind of result holds it in, made by the metadata
// library in memory, a few kilobytes, never with the result's pixels: the EXIF's TIFF structure
// (a JPEG's APP1 segment, a PNG's eXIf chunk), and for a TIFF result a TIFF of the metadata alone
// (see image_files/tiff_with_metadata.h).

#include <exiv2/exiv2.hpp>

#include <cstddef>
#include <string>
#include <vector>

// The EXIF's TIFF structure in that byte order, at most max_size bytes: where the whole would be
// larger, its largest tags are left out, one at a time, until it fits.
struct EncodedExif {
    std::string bytes;
    std::vector<std::string> left_out;  // the keys of the tags left out
    Exiv2::ExifData kept;               // the EXIF less those tags
};
EncodedExif encode_exif(Exiv2::ExifData exif, Exiv2::ByteOrder byte_order, std::size_t max_size);

// The metadata as a TIFF of its own, with no image: a header, a first directory with the EXIF's
// first-directory tags, the XMP and the IPTC, and the EXIF's other directories.
std::string encode_metadata_tiff(const Exiv2::ExifData& exif, const Exiv2::IptcData& iptc,
                                 const Exiv2::XmpData& xmp, Exiv2::ByteOrder byte_order);

// The EXIF that such bytes (either kind) hold, as a reader of them finds it.
Exiv2::ExifData decoded_exif(const std::string& bytes);
