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
#include "image_files/stored_resolution.h"
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"
#include "metadata/frame_in_memory.h"
#include "metadata/maker_note.h"
#include "metadata/png_exif.h"
#include "metadata/rendition.h"
#include "metadata/result_resolution.h"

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

// What the file is, by its content; none where the library cannot tell (some of its probes give
// up on a file shorter than they read, with an exception).
int image_type_of(const std::string& path) {
    try {
        return Exiv2::ImageFactory::getType(path);
    } catch (const std::exception&) {
        return Exiv2::ImageType::none;
    }
}

// The formats whose metadata the library both reads and writes in full.
bool carries_metadata(int image_type) {
    return image_type == Exiv2::ImageType::tiff || image_type == Exiv2::ImageType::jpeg ||
           image_type == Exiv2::ImageType::png;
}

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

std::string without_line_ends(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// The library speaks of what it finds odd on standard error, where the host would take it for
// ours: it is told nothing.
void silence_library() {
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

std::optional<std::string> write_frame_metadata(const FrameMetadata& metadata,
                                                const std::string& result, int frame_count,
                                                std::string& maker_note_left_out) {
    silence_library();
    if (!metadata.unreadable.empty()) {
        return metadata.unreadable;
    }
    if (!metadata.content || !carries_metadata(image_type_of(result))) {
        return std::nullopt;
    }
    const FrameMetadataContent& source = *metadata.content;
    // A maker note the library knows only as bytes would move with its offsets still counting
    // from the frame's EXIF: every value they lead to would read wrong.
    const bool copies_maker_note = maker_note_is_parsed(source.exif);
    if (has_maker_note(source.exif) && !copies_maker_note) {
        maker_note_left_out =
            "the metadata library knows it only as bytes, whose offsets would not hold in "
            "another file";
    }
    try {
        auto target = Exiv2::ImageFactory::open(result);
        target->readMetadata();
        Exiv2::ExifData exif = target->exifData();
        for (const Exiv2::Exifdatum& datum : source.exif) {
            if (describes_frame_pixels(datum) || identifies_frame(datum) ||
                (is_maker_note(datum) && !copies_maker_note)) {
                continue;
            }
            const auto earlier = exif.findKey(Exiv2::ExifKey(datum.key()));
            if (earlier != exif.end()) {
                exif.erase(earlier);
            }
            exif.add(datum);
        }
        Exiv2::XmpData xmp;
        for (const Exiv2::Xmpdatum& datum : source.xmp) {
            if (!describes_frame_pixels(datum) && !identifies_frame(datum)) {
                xmp.add(datum);
            }
        }
        // A frame that says nothing of the photograph (a TIFF's own tags only) leaves the result
        // as the fuser wrote it.
        const bool says_something =
            !xmp.empty() || !source.iptc.empty() || source.resolution ||
            std::any_of(source.exif.begin(), source.exif.end(), [](const Exiv2::Exifdatum& datum) {
                return !describes_frame_pixels(datum) && !identifies_frame(datum);
            });
        if (!says_something) {
            put_frame_resolution(result, target->imageType(), std::nullopt);
            return std::nullopt;
        }
        // The resolution, where the frame kept it outside EXIF, in EXIF: a JPEG result's place.
        if (source.resolution && !resolution_of(source.exif)) {
            exif["Exif.Image.XResolution"] = source.resolution->x;
            exif["Exif.Image.YResolution"] = source.resolution->y;
            exif["Exif.Image.ResolutionUnit"] = static_cast<std::uint16_t>(source.resolution->unit);
        }
        mark_as_rendition(exif, xmp, source.xmp, frame_count, target->pixelWidth(),
                          target->pixelHeight());
        target->setExifData(exif);
        target->setXmpData(xmp);
        target->setIptcData(source.iptc);
        // In the frame's byte order, which its maker note keeps: a TIFF's is the file's own.
        if (target->imageType() != Exiv2::ImageType::tiff &&
            source.byte_order != Exiv2::invalidByteOrder) {
            target->setByteOrder(source.byte_order);
        }
        target->writeMetadata();
        const int result_type = target->imageType();
        target.reset();
        // A maker note the library parsed, it writes anew: where it wrote it in another form of
        // its own than the camera's, readers that know the camera's read it wrong.
        const bool checks_maker_note = copies_maker_note && has_maker_note(source.exif);
        const bool png = result_type == Exiv2::ImageType::png;
        Exiv2::ExifData stored;
        Exiv2::ByteOrder stored_order = Exiv2::invalidByteOrder;
        if (checks_maker_note || png) {
            auto written = Exiv2::ImageFactory::open(result);
            written->readMetadata();
            stored = written->exifData();
            if (checks_maker_note && maker_note_form(stored) != maker_note_form(source.exif)) {
                stored = without_maker_note(stored);
                written->setExifData(stored);
                written->writeMetadata();
                maker_note_left_out =
                    "the metadata library would write it in another form than the camera did";
            }
            stored_order = written->byteOrder();
        }
        put_frame_resolution(result, result_type, source.resolution);
        if (png) {
            add_png_exif_chunk(result, stored, stored_order);
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        return without_line_ends(error.what());
    }
}

std::string embedded_color_profile(const std::string& image_path) {
    silence_library();
    // The profile is no part of the XMP, which the library would take long to read.
    FrameInMemory image(image_path);
    if (!image.readable()) {
        return "";
    }
    if (!carries_metadata(image.image_type())) {
        return "";
    }
    image.blank_xmp();
    try {
        auto opened = image.open_image();
        opened->readMetadata();
        if (!opened->iccProfileDefined()) {
            return "";
        }
        const Exiv2::DataBuf* profile = opened->iccProfile();
        return std::string(reinterpret_cast<const char*>(profile->pData_),
                           static_cast<std::size_t>(profile->size_));
    } catch (const std::exception&) {
        return "";
    }
}

std::optional<std::string> first_frame_of_another_profile(const std::vector<std::string>& frames) {
    std::string first_profile;
    for (const std::string& frame : frames) {
        const std::string profile = embedded_color_profile(frame);
        if (profile.empty()) {
            continue;
        }
        if (first_profile.empty()) {
            first_profile = profile;
        } else if (profile != first_profile) {
            return frame;
        }
    }
    return std::nullopt;
}
