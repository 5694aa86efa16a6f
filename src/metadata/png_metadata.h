#pragma once

// The first frame's metadata as a PNG result's chunks, which go right after its IHDR: the
// library's own text chunks for the EXIF, the XMP and the IPTC, as it writes them into any PNG
// (made here in a PNG of no pixels, so that the result is never rebuilt in memory), and the EXIF
// again in an eXIf chunk, where viewers read the orientation.

#include <exiv2/exiv2.hpp>

#include <string>

std::string png_metadata_chunks(const std::string& header_chunk, const Exiv2::ExifData& exif,
                                const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc,
                                Exiv2::ByteOrder byte_order, const std::string& exif_bytes);
