#pragma once

// The first frame's metadata as a JPEG result's segments: the EXIF in an APP1 segment, the XMP
// in another, the IPTC in a Photoshop APP13 segment. A segment holds at most 64 KiB: what does
// not fit is left out alone, the largest first (a tag of the EXIF, a property of the XMP, with
// every value under it), never taking the rest with it.

#include <exiv2/exiv2.hpp>

#include <string>
#include <vector>

struct JpegMetadataSegments {
    std::vector<std::string> segments;       // whole, in the order they go
    std::vector<std::string> exif_left_out;  // the keys of the tags left out
    std::vector<std::string>
        xmp_left_out;  // the properties left out ("Xmp.photoshop.DocumentAncestors")
    bool iptc_left_out = false;
};
JpegMetadataSegments jpeg_metadata_segments(const std::string& exif_bytes,
                                            const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc);

// The most bytes of EXIF a segment takes, after its "Exif\0\0".
std::size_t max_jpeg_exif_bytes();
