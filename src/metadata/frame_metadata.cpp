// The first frame's metadata copied into the result with exiv2, and the frames' embedded colour
// profiles read and compared.

#include "metadata/frame_metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>

#include "image_files/file_bytes.h"
#include "image_files/icc_profile.h"
#include "image_files/jpeg_segments.h"
#include "image_files/jpeg_with_segments.h"
#include "image_files/png_chunks.h"
#include "image_files/stored_resolution.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"
#include "image_files/tiff_with_metadata.h"
#include "metadata/encoded_metadata.h"
#include "metadata/file_rewrite.h"
#include "metadata/frame_in_memory.h"
#include "metadata/jpeg_metadata.h"
#include "metadata/maker_note.h"
#include "metadata/png_metadata.h"
#include "metadata/rendition.h"
#include "metadata/result_resolution.h"
#include "platform/files/path_queries.h"

// What the library read of the first frame. Reading its XMP registers the namespaces it uses with
// the library, for as long as the metadata may be written: they go with it.
struct FrameMetadataContent {
    FrameMetadataContent(const Exiv2::Image& image, const std::optional<Resolution>& stored)
        : exif(image.exifData()),
          xmp(image.xmpData()),
          iptc(image.iptcData()),
          byte_order(image.byteOrder()),
          resolution(stored) {}
    FrameMetadataContent(const FrameMetadataContent&) = delete;
    FrameMetadataContent& operator=(const FrameMetadataContent&) = delete;
    ~FrameMetadataContent() {
        Exiv2::XmpParser::terminate();
    }

    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    Exiv2::ByteOrder byte_order;  // the frame's EXIF's
    // From its EXIF (a TIFF's own tags among it), else its PNG's pHYs or JPEG's JFIF header.
    std::optional<Resolution> resolution;
};

namespace {

// The formats whose metadata the library both reads and writes in full.
bool carries_metadata(int image_type) {
    return image_type == Exiv2::ImageType::tiff || image_type == Exiv2::ImageType::jpeg ||
           image_type == Exiv2::ImageType::png;
}

// A text shorter than the start compares as unequal, so it needs no length check of its own.
bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// EXIF tags that describe the pixels of the frame's own file rather than the photograph: the
// result's own stay.
bool describes_frame_pixels(const Exiv2::Exifdatum& datum) {
    static const std::set<std::string> image_tags = {
        "ImageWidth",
        "ImageLength",
        "BitsPerSample",
        "Compression",
        "PhotometricInterpretation",
        "StripOffsets",
        "SamplesPerPixel",
        "RowsPerStrip",
        "StripByteCounts",
        "PlanarConfiguration",
        "TileWidth",
        "TileLength",
        "TileOffsets",
        "TileByteCounts",
        "ExtraSamples",
        "SampleFormat",
        "Predictor",
        "ColorMap",
        "SubIFDs",
        "NewSubfileType",
        "SubfileType",
        "JPEGTables",
        "JPEGInterchangeFormat",
        "JPEGInterchangeFormatLength",
        "InterColorProfile",
        "XMLPacket",
        "IPTCNAA",
        "ImageResources",
        "YCbCrSubSampling",
        "XPosition",
        "YPosition",
    };
    // The main group is settled tag by tag and must return here: the prefix test at the end also
    // matches its name and would drop all of it, the camera's make and model included.
    const std::string group = datum.groupName();
    if (group == "Image") {
        return image_tags.count(datum.tagName()) > 0;
    }
    if (group == "Photo") {
        return datum.tagName() == "PixelXDimension" || datum.tagName() == "PixelYDimension";
    }
    // The thumbnail, and the other images a TIFF file may hold.
    return group == "Thumbnail" || starts_with(group, "SubImage") ||
           starts_with(group, "SubThumb") || starts_with(group, "Image");
}

// XMP can repeat the same pixel facts under its own keys, so they are held back here as well;
// otherwise the result would state the frame's size instead of its own.
bool describes_frame_pixels(const Exiv2::Xmpdatum& datum) {
    static const std::set<std::string> pixel_keys = {
        "Xmp.tiff.ImageWidth",
        "Xmp.tiff.ImageLength",
        "Xmp.tiff.BitsPerSample",
        "Xmp.tiff.Compression",
        "Xmp.tiff.PhotometricInterpretation",
        "Xmp.tiff.SamplesPerPixel",
        "Xmp.tiff.PlanarConfiguration",
        "Xmp.exif.PixelXDimension",
        "Xmp.exif.PixelYDimension",
    };
    return pixel_keys.count(datum.key()) > 0;
}

// Keeps an error text on one line. Each character is replaced by itself, so a carriage return with
// a line feed leaves two spaces.
std::string without_line_ends(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// The library speaks of what it finds odd on standard error, where the host would take it for
// ours: it is told nothing.
void silence_library() {
    // The level holds for the whole process, so both functions that open images set it before
    // their first call into the library.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
}

}  // namespace

FrameMetadata read_frame_metadata(const std::string& frame_path) {
    silence_library();
    FrameMetadata metadata;
    FrameInMemory frame(frame_path);
    if (!frame.readable()) {
        metadata.unreadable = "the first frame is no longer a regular file";
        return metadata;
    }
    if (!carries_metadata(frame.image_type())) {
        return metadata;
    }
    const std::uint64_t xmp_properties = frame.xmp_properties();
    const std::uint64_t xmp_bytes = frame.xmp_bytes();
    if (xmp_properties > max_copied_xmp_properties || xmp_bytes > max_copied_xmp_bytes) {
        metadata.xmp_left_out = xmp_properties;
        metadata.xmp_bytes_left_out = xmp_bytes;
        frame.blank_xmp();
    }
    try {
        auto image = frame.open_image();
        image->readMetadata();
        std::optional<Resolution> resolution = resolution_of(image->exifData());
        if (!resolution) {
            if (const std::optional<StoredResolution> stored =
                    stored_resolution(frame.reader(), frame.size())) {
                resolution = as_exif_resolution(*stored);
            }
        }
        metadata.content = std::make_shared<const FrameMetadataContent>(*image, resolution);
    } catch (const std::exception& error) {
        metadata.unreadable = without_line_ends(error.what());
    }
    if (!metadata.content) {
        Exiv2::XmpParser::terminate();
    }
    return metadata;
}

namespace {

// The result's kind, by its first bytes.
int result_type_of(const std::string& header) {
    if (tiff_layout(header)) {
        return Exiv2::ImageType::tiff;
    }
    if (is_jpeg(header)) {
        return Exiv2::ImageType::jpeg;
    }
    return is_png(header) ? Exiv2::ImageType::png : Exiv2::ImageType::none;
}

// The resolution as a JFIF header says it; where it cannot (no whole number of dots from 1 to
// 65535), none.
JfifDensity jfif_density(const std::optional<Resolution>& resolution) {
    if (!resolution || resolution->unit < 2) {
        return JfifDensity{};
    }
    const auto dots = [](const Exiv2::Rational& value) {
        return std::llround(static_cast<double>(value.first) / value.second);
    };
    const long long x = dots(resolution->x);
    const long long y = dots(resolution->y);
    if (x < 1 || y < 1 || x > 0xFFFF || y > 0xFFFF) {
        return JfifDensity{};
    }
    return JfifDensity{resolution->unit == 2 ? 1 : 2, static_cast<std::uint16_t>(x),
                       static_cast<std::uint16_t>(y)};
}

// The new file's pieces: the result's bytes with the metadata where its kind keeps it.
FilePieces result_with_metadata(int result_type, const ReadFilePart& read, std::uint64_t size,
                                const std::string& metadata_bytes, const Exiv2::ExifData& exif,
                                const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc,
                                Exiv2::ByteOrder byte_order,
                                const std::optional<Resolution>& resolution,
                                MetadataLeftOut& left_out, std::string& why_not) {
    if (result_type == Exiv2::ImageType::tiff) {
        TiffWithMetadata made = tiff_with_metadata(read, size, metadata_bytes);
        why_not = made.why_not;
        return made.pieces;
    }
    if (result_type == Exiv2::ImageType::jpeg) {
        const JpegMetadataSegments segments = jpeg_metadata_segments(metadata_bytes, xmp, iptc);
        left_out.xmp_properties = segments.xmp_left_out;
        left_out.iptc = segments.iptc_left_out;
        JpegWithSegments made =
            jpeg_with_segments(read, size, segments.segments, jfif_density(resolution));
        why_not = made.why_not;
        return made.pieces;
    }
    const std::optional<std::uint64_t> header_end = end_of_png_header(read, size);
    if (!header_end) {
        why_not = "the result's PNG header does not read";
        return {};
    }
    const std::string header_chunk = read(8, static_cast<std::size_t>(*header_end - 8));
    return {
        FilePiece{"", 0, *header_end},
        FilePiece{png_metadata_chunks(header_chunk, exif, xmp, iptc, byte_order, metadata_bytes),
                  *header_end, size - *header_end}};
}

}  // namespace

std::optional<std::string> write_frame_metadata(const FrameMetadata& metadata,
                                                const std::string& result, int frame_count,
                                                MetadataLeftOut& left_out) {
    silence_library();
    if (!metadata.unreadable.empty()) {
        return metadata.unreadable;
    }
    const std::optional<std::uint64_t> size = file_size(result);
    const ReadFilePart read = [&result](std::uint64_t offset, std::size_t bytes) {
        return read_file_part(result, offset, bytes);
    };
    const std::string header = read(0, 16);
    const int result_type = result_type_of(header);
    if (!metadata.content || !size || result_type == Exiv2::ImageType::none) {
        return std::nullopt;
    }
    const FrameMetadataContent& source = *metadata.content;
    // A maker note the library knows only as bytes would move with its offsets still counting
    // from the frame's EXIF: every value they lead to would read wrong.
    const bool copies_maker_note = maker_note_is_parsed(source.exif);
    if (has_maker_note(source.exif) && !copies_maker_note) {
        left_out.maker_note =
            "the metadata library knows it only as bytes, whose offsets would not hold in "
            "another file";
    }
    try {
        Exiv2::ExifData exif;
        for (const Exiv2::Exifdatum& datum : source.exif) {
            if (!describes_frame_pixels(datum) && !identifies_frame(datum) &&
                (copies_maker_note || !is_maker_note(datum))) {
                exif.add(datum);
            }
        }
        Exiv2::XmpData xmp;
        for (const Exiv2::Xmpdatum& datum : source.xmp) {
            if (!describes_frame_pixels(datum) && !identifies_frame(datum)) {
                xmp.add(datum);
            }
        }
        // A frame that says nothing of the photograph (a TIFF's own tags only) leaves the result
        // as the fuser wrote it.
        if (exif.empty() && xmp.empty() && source.iptc.empty() && !source.resolution) {
            put_frame_resolution(result, result_type, std::nullopt);
            return std::nullopt;
        }
        // The resolution, where the frame kept it outside EXIF, in EXIF: a JPEG result's place.
        if (source.resolution && !resolution_of(source.exif)) {
            exif["Exif.Image.XResolution"] = source.resolution->x;
            exif["Exif.Image.YResolution"] = source.resolution->y;
            exif["Exif.Image.ResolutionUnit"] = static_cast<std::uint16_t>(source.resolution->unit);
        }
        const std::optional<ImageShape> shape = read_image_shape(read);
        mark_as_rendition(exif, xmp, source.xmp, frame_count,
                          shape ? static_cast<long>(shape->width) : 0,
                          shape ? static_cast<long>(shape->height) : 0);
        // A TIFF's byte order is the file's own; a JPEG's or PNG's EXIF is in the frame's, which
        // its maker note keeps.
        const bool tiff = result_type == Exiv2::ImageType::tiff;
        const Exiv2::ByteOrder byte_order =
            tiff ? (tiff_layout(header)->little_endian ? Exiv2::littleEndian : Exiv2::bigEndian)
            : source.byte_order != Exiv2::invalidByteOrder ? source.byte_order
                                                           : Exiv2::littleEndian;
        const auto encode = [&] {
            if (tiff) {
                return encode_metadata_tiff(exif, source.iptc, xmp, byte_order);
            }
            EncodedExif encoded = encode_exif(exif, byte_order, max_jpeg_exif_bytes());
            left_out.exif_tags.insert(left_out.exif_tags.end(), encoded.left_out.begin(),
                                      encoded.left_out.end());
            // A PNG's text chunk of EXIF holds what its eXIf chunk holds.
            exif = std::move(encoded.kept);
            return encoded.bytes;
        };
        std::string metadata_bytes = encode();
        // A maker note the library parsed, it writes anew: where it wrote it in another form of
        // its own than the camera's, readers that know the camera's read it wrong.
        if (copies_maker_note && has_maker_note(source.exif) &&
            maker_note_form(decoded_exif(metadata_bytes)) != maker_note_form(source.exif)) {
            exif = without_maker_note(exif);
            metadata_bytes = encode();
            left_out.maker_note =
                "the metadata library would write it in another form than the camera did";
        }
        std::string why_not;
        const FilePieces pieces =
            result_with_metadata(result_type, read, *size, metadata_bytes, exif, xmp, source.iptc,
                                 byte_order, source.resolution, left_out, why_not);
        if (!why_not.empty()) {
            return why_not;
        }
        if (!rewrite_file(result, pieces)) {
            return std::string("the result could not be written anew with it");
        }
        put_frame_resolution(result, result_type, source.resolution);
        return std::nullopt;
    } catch (const std::exception& error) {
        return without_line_ends(error.what());
    }
}

namespace {

// What a frame says its numbers mean: its embedded profile, and where it has none, its EXIF's
// word for its colour space.
struct FrameColours {
    bool told = false;  // a TIFF, JPEG or PNG, read
    std::string profile;
    bool adobe_rgb_by_exif = false;  // ColorSpace uncalibrated, InteropIndex "R03"
};

FrameColours frame_colours(const std::string& image_path) {
    silence_library();
    FrameColours colours;
    // The profile is no part of the XMP, which the library would take long to read.
    FrameInMemory image(image_path);
    if (!image.readable() || !carries_metadata(image.image_type())) {
        return colours;
    }
    image.blank_xmp();
    try {
        auto opened = image.open_image();
        opened->readMetadata();
        colours.told = true;
        if (opened->iccProfileDefined()) {
            const Exiv2::DataBuf* profile = opened->iccProfile();
            colours.profile.assign(reinterpret_cast<const char*>(profile->pData_),
                                   static_cast<std::size_t>(profile->size_));
        }
        const Exiv2::ExifData& exif = opened->exifData();
        const auto space = exif.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
        const auto interop = exif.findKey(Exiv2::ExifKey("Exif.Iop.InteroperabilityIndex"));
        colours.adobe_rgb_by_exif = space != exif.end() && space->count() == 1 &&
                                    space->toLong(0) == 0xFFFF && interop != exif.end() &&
                                    interop->toString().rfind("R03", 0) == 0;
    } catch (const std::exception&) {
        colours = FrameColours{};
    }
    return colours;
}

// Whether two frames' numbers mean the same colours: by their profiles' meanings where both can
// be read so (a frame without a profile is sRGB, or Adobe RGB where its EXIF says so), else by
// the profiles' bytes.
bool same_colours(const FrameColours& a, const FrameColours& b) {
    const auto meaning = [](const FrameColours& colours) -> std::optional<ColourMeaning> {
        if (colours.profile.empty()) {
            return colours.adobe_rgb_by_exif ? adobe_rgb_meaning() : srgb_meaning();
        }
        return rgb_colour_meaning(colours.profile);
    };
    const std::optional<ColourMeaning> first = meaning(a);
    const std::optional<ColourMeaning> second = meaning(b);
    if (first && second) {
        return same_colour_meaning(*first, *second);
    }
    return a.profile == b.profile;
}

}  // namespace

std::optional<std::string> first_frame_of_another_profile(const std::vector<std::string>& frames) {
    std::optional<FrameColours> first;
    for (const std::string& frame : frames) {
        const FrameColours colours = frame_colours(frame);
        if (!colours.told) {
            continue;  // a format that keeps no profile the library reads
        }
        if (!first) {
            first = colours;
        } else if (!same_colours(*first, colours)) {
            return frame;
        }
    }
    return std::nullopt;
}

bool png_writer_refuses_profile_of(const std::string& frame) {
    return libpng_refuses_profile(frame_colours(frame).profile);
}
