#include "metadata/frame_metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>

#include "pipeline/tiff_directory.h"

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

// A number as the TIFF file spells it.
std::string tiff_number(std::uint64_t value, std::size_t size, bool little_endian) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[little_endian ? i : size - 1 - i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
    return bytes;
}

// exiv2 keeps a TIFF's own image tags as the file has them, its resolution among them: the
// frame's is written over the fuser's, in place, into entries of the same types and sizes (one
// RATIONAL each, one SHORT unit), so that nothing else in the file moves.
void put_tiff_resolution(const std::string& result, const Exiv2::ExifData& frame_exif) {
    const auto x = frame_exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    const auto y = frame_exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
    const auto unit = frame_exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
    if (x == frame_exif.end() || y == frame_exif.end() || x->count() != 1 || y->count() != 1) {
        return;
    }
    Exiv2::FileIo io(result);
    if (io.open("r+b") != 0) {
        return;
    }
    const ReadFilePart read = [&io](std::uint64_t offset, std::size_t size) {
        std::string bytes(size, '\0');
        if (io.seek(static_cast<long>(offset), Exiv2::BasicIo::beg) != 0) {
            return std::string();
        }
        const long got =
            io.read(reinterpret_cast<Exiv2::byte*>(&bytes[0]), static_cast<long>(size));
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    };
    const auto write = [&io](std::uint64_t offset, const std::string& bytes) {
        if (io.seek(static_cast<long>(offset), Exiv2::BasicIo::beg) == 0) {
            io.write(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                     static_cast<long>(bytes.size()));
        }
    };
    constexpr std::uint16_t tag_x_resolution = 282;
    constexpr std::uint16_t tag_y_resolution = 283;
    constexpr std::uint16_t tag_resolution_unit = 296;
    constexpr std::uint16_t type_short = 3;
    constexpr std::uint16_t type_rational = 5;
    constexpr std::uint64_t max_entries = 4096;
    const std::string header = read(0, 16);
    const std::optional<TiffLayout> layout = tiff_layout(header);
    const std::optional<TiffDirectory> directory =
        layout
            ? read_tiff_directory(read, *layout, first_tiff_directory(*layout, header), max_entries)
            : std::nullopt;
    for (const TiffEntry& entry : directory ? directory->entries : std::vector<TiffEntry>{}) {
        if ((entry.tag == tag_x_resolution || entry.tag == tag_y_resolution) &&
            entry.type == type_rational && entry.count == 1) {
            const Exiv2::Rational value = (entry.tag == tag_x_resolution ? x : y)->toRational(0);
            if (value.first <= 0 || value.second <= 0) {
                continue;
            }
            write(tiff_values_offset(*layout, entry).value_or(entry.field_at),
                  tiff_number(static_cast<std::uint64_t>(value.first), 4, layout->little_endian) +
                      tiff_number(static_cast<std::uint64_t>(value.second), 4,
                                  layout->little_endian));
        } else if (entry.tag == tag_resolution_unit && entry.type == type_short &&
                   entry.count == 1 && unit != frame_exif.end()) {
            write(entry.field_at, tiff_number(static_cast<std::uint64_t>(unit->toLong(0)), 2,
                                              layout->little_endian));
        }
    }
    io.close();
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
        if (target->imageType() == Exiv2::ImageType::tiff) {
            put_tiff_resolution(result, source->exifData());
        }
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
