#include "metadata/frame_metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <exception>
#include <set>

namespace {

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

std::optional<std::string> copy_frame_metadata(const std::string& frame,
                                               const std::string& result) {
    silence_library();
    try {
        if (!carries_metadata(Exiv2::ImageFactory::getType(frame)) ||
            !carries_metadata(Exiv2::ImageFactory::getType(result))) {
            return std::nullopt;
        }
        auto source = Exiv2::ImageFactory::open(frame);
        source->readMetadata();
        if (source->exifData().empty() && source->xmpData().empty() && source->iptcData().empty()) {
            return std::nullopt;
        }
        auto target = Exiv2::ImageFactory::open(result);
        target->readMetadata();
        Exiv2::ExifData exif = target->exifData();
        for (const Exiv2::Exifdatum& datum : source->exifData()) {
            if (describes_frame_pixels(datum)) {
                continue;
            }
            const auto earlier = exif.findKey(Exiv2::ExifKey(datum.key()));
            if (earlier != exif.end()) {
                exif.erase(earlier);
            }
            exif.add(datum);
        }
        Exiv2::XmpData xmp;
        for (const Exiv2::Xmpdatum& datum : source->xmpData()) {
            if (!describes_frame_pixels(datum)) {
                xmp.add(datum);
            }
        }
        target->setExifData(exif);
        target->setXmpData(xmp);
        target->setIptcData(source->iptcData());
        target->writeMetadata();
        return std::nullopt;
    } catch (const std::exception& error) {
        return without_line_ends(error.what());
    }
}

std::string embedded_color_profile(const std::string& image) {
    silence_library();
    try {
        if (!carries_metadata(Exiv2::ImageFactory::getType(image))) {
            return "";
        }
        auto opened = Exiv2::ImageFactory::open(image);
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
