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
#include "image_files/tiff_directory.h"
#include "image_files/tiff_tags.h"
#include "metadata/frame_in_memory.h"
#include "metadata/maker_note.h"
#include "metadata/png_exif.h"
#include "metadata/rendition.h"

// What the library read of the first frame.
// What the library read of the first frame. Reading its XMP registers the namespaces it uses with
// the library, for as long as the metadata may be written: they go with it.
struct FrameMetadataContent {
    explicit FrameMetadataContent(const Exiv2::Image& image)
        : exif(image.exifData()),
          xmp(image.xmpData()),
          iptc(image.iptcData()),
          byte_order(image.byteOrder()) {}
    FrameMetadataContent(const FrameMetadataContent&) = delete;
    FrameMetadataContent& operator=(const FrameMetadataContent&) = delete;
    ~FrameMetadataContent() {
        Exiv2::XmpParser::terminate();
    }

    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    Exiv2::ByteOrder byte_order;  // the frame's EXIF's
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

// A number as a file spells it.
std::string number_bytes(std::uint64_t value, std::size_t size, bool little_endian) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[little_endian ? i : size - 1 - i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
    return bytes;
}

// A file's bytes, read and written in place through the library's own file access.
struct FileBytes {
    ReadFilePart read;
    std::function<void(std::uint64_t offset, const std::string& bytes)> write;
};

// The frame's resolution, as EXIF records it.
struct Resolution {
    Exiv2::Rational x;
    Exiv2::Rational y;
    long unit = 2;  // inches, as EXIF assumes without one
};

std::optional<Resolution> resolution_of(const Exiv2::ExifData& exif) {
    const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    const auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
    const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
    if (x == exif.end() || y == exif.end() || x->count() != 1 || y->count() != 1) {
        return std::nullopt;
    }
    Resolution resolution{x->toRational(0), y->toRational(0)};
    if (unit != exif.end() && unit->count() == 1) {
        resolution.unit = unit->toLong(0);
    }
    if (resolution.x.first <= 0 || resolution.x.second <= 0 || resolution.y.first <= 0 ||
        resolution.y.second <= 0 || resolution.unit < 1 || resolution.unit > 3) {
        return std::nullopt;
    }
    return resolution;
}

// TIFF: over the fuser's entries of the same types and sizes (one RATIONAL each, one SHORT
// unit), so that nothing else in the file moves. The crop's place in the frame (XPosition,
// YPosition) is kept in resolution units: it is written anew, so that it stays the same pixels.
void put_tiff_resolution(const FileBytes& file, const Resolution& resolution) {
    constexpr std::uint64_t max_entries = 4096;
    const std::string header = file.read(0, 16);
    const std::optional<TiffLayout> layout = tiff_layout(header);
    const std::optional<TiffDirectory> directory =
        layout ? read_tiff_directory(file.read, *layout, first_tiff_directory(*layout, header),
                                     max_entries)
               : std::nullopt;
    if (!directory) {
        return;
    }
    const bool little = layout->little_endian;
    std::map<std::uint16_t, std::uint64_t> rational_at;
    std::optional<std::uint64_t> unit_at;
    for (const TiffEntry& entry : directory->entries) {
        if (entry.type == tiff_type_rational && entry.count == 1) {
            rational_at[entry.tag] = tiff_values_offset(*layout, entry).value_or(entry.field_at);
        } else if (entry.tag == tiff_tag_resolution_unit && entry.type == tiff_type_short &&
                   entry.count == 1) {
            unit_at = entry.field_at;
        }
    }
    if (rational_at.count(tiff_tag_x_resolution) == 0 ||
        rational_at.count(tiff_tag_y_resolution) == 0) {
        return;
    }
    const auto value_at = [&file, little](std::uint64_t at) {
        const std::string bytes = file.read(at, 8);
        const std::uint64_t denominator = number_in(bytes, 4, 4, little);
        return denominator == 0 ? 0.0
                                : static_cast<double>(number_in(bytes, 0, 4, little)) /
                                      static_cast<double>(denominator);
    };
    // Each rational to write: where, numerator, denominator.
    std::vector<std::array<std::uint64_t, 3>> rationals = {
        {rational_at[tiff_tag_x_resolution], static_cast<std::uint64_t>(resolution.x.first),
         static_cast<std::uint64_t>(resolution.x.second)},
        {rational_at[tiff_tag_y_resolution], static_cast<std::uint64_t>(resolution.y.first),
         static_cast<std::uint64_t>(resolution.y.second)}};
    const std::pair<std::uint16_t, const Exiv2::Rational*> positions[] = {
        {tiff_tag_x_position, &resolution.x}, {tiff_tag_y_position, &resolution.y}};
    for (const auto& [position_tag, new_resolution] : positions) {
        const auto position = rational_at.find(position_tag);
        if (position == rational_at.end()) {
            continue;
        }
        const std::uint16_t resolution_tag =
            position_tag == tiff_tag_x_position ? tiff_tag_x_resolution : tiff_tag_y_resolution;
        const long long pixels =
            std::llround(value_at(position->second) * value_at(rational_at[resolution_tag]));
        const std::uint64_t numerator = static_cast<std::uint64_t>(std::max(pixels, 0LL)) *
                                        static_cast<std::uint64_t>(new_resolution->second);
        if (numerator > 0xFFFFFFFFu) {
            return;  // no place that a TIFF can say: the fuser's resolution stays
        }
        rationals.push_back(
            {position->second, numerator, static_cast<std::uint64_t>(new_resolution->first)});
    }
    for (const auto& [at, numerator, denominator] : rationals) {
        file.write(at, number_bytes(numerator, 4, little) + number_bytes(denominator, 4, little));
    }
    if (unit_at) {
        file.write(*unit_at, number_bytes(static_cast<std::uint64_t>(resolution.unit), 2, little));
    }
}

// PNG: over the fuser's pHYs chunk (pixels per metre, or without a unit only their ratio), with
// its CRC; a PNG without one keeps what its EXIF says.
void put_png_resolution(const FileBytes& file, const Resolution& resolution) {
    constexpr double metres_per_inch = 0.0254;
    constexpr double metres_per_centimetre = 0.01;
    const auto per_metre = [&resolution](const Exiv2::Rational& value) {
        const double per_unit = static_cast<double>(value.first) / value.second;
        const double scale = resolution.unit == 2   ? 1 / metres_per_inch
                             : resolution.unit == 3 ? 1 / metres_per_centimetre
                                                    : 1;
        return static_cast<std::uint64_t>(std::llround(per_unit * scale));
    };
    for (std::uint64_t at = 8;;) {
        const std::string head = file.read(at, 8);
        if (head.size() < 8 || head.compare(4, 4, "IDAT") == 0 || head.compare(4, 4, "IEND") == 0) {
            return;
        }
        const std::uint64_t length = number_in(head, 0, 4, false);
        if (head.compare(4, 4, "pHYs") == 0 && length == 9) {
            const std::string chunk = "pHYs" + number_bytes(per_metre(resolution.x), 4, false) +
                                      number_bytes(per_metre(resolution.y), 4, false) +
                                      std::string(1, resolution.unit == 1 ? '\0' : '\1');
            file.write(at + 4, chunk + number_bytes(crc32_update(0xFFFFFFFFu, chunk) ^ 0xFFFFFFFFu,
                                                    4, false));
            return;
        }
        at += 12 + length;
    }
}

// The fuser writes its own resolution (150 dpi) where the library keeps a file's own tags as
// they are (a TIFF's image tags, a PNG's pHYs chunk): the frame's is written over it in place.
void put_frame_resolution(const std::string& result, int image_type,
                          const Exiv2::ExifData& frame_exif) {
    const std::optional<Resolution> resolution = resolution_of(frame_exif);
    Exiv2::FileIo io(result);
    if (!resolution || io.open("r+b") != 0) {
        return;
    }
    const FileBytes file{[&io](std::uint64_t offset, std::size_t size) {
                             std::string bytes(size, '\0');
                             if (io.seek(static_cast<long>(offset), Exiv2::BasicIo::beg) != 0) {
                                 return std::string();
                             }
                             const long got = io.read(reinterpret_cast<Exiv2::byte*>(&bytes[0]),
                                                      static_cast<long>(size));
                             bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                             return bytes;
                         },
                         // Only over bytes the file has: a damaged entry leads nowhere else.
                         [&io](std::uint64_t offset, const std::string& bytes) {
                             const auto size = static_cast<std::uint64_t>(io.size());
                             if (offset <= size && bytes.size() <= size - offset &&
                                 io.seek(static_cast<long>(offset), Exiv2::BasicIo::beg) == 0) {
                                 io.write(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                          static_cast<long>(bytes.size()));
                             }
                         }};
    if (image_type == Exiv2::ImageType::tiff) {
        put_tiff_resolution(file, *resolution);
    } else if (image_type == Exiv2::ImageType::png) {
        put_png_resolution(file, *resolution);
    }
    io.close();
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
        if (!image->exifData().empty() || !image->xmpData().empty() || !image->iptcData().empty()) {
            metadata.content = std::make_shared<const FrameMetadataContent>(*image);
        }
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
            !xmp.empty() || !source.iptc.empty() ||
            std::any_of(source.exif.begin(), source.exif.end(), [](const Exiv2::Exifdatum& datum) {
                return !describes_frame_pixels(datum) && !identifies_frame(datum);
            });
        if (!says_something) {
            return std::nullopt;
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
        if (copies_maker_note && has_maker_note(source.exif)) {
            auto written = Exiv2::ImageFactory::open(result);
            written->readMetadata();
            if (maker_note_form(written->exifData()) != maker_note_form(source.exif)) {
                written->setExifData(without_maker_note(written->exifData()));
                written->writeMetadata();
                maker_note_left_out =
                    "the metadata library would write it in another form than the camera did";
            }
        }
        put_frame_resolution(result, result_type, source.exif);
        if (result_type == Exiv2::ImageType::png) {
            auto written = Exiv2::ImageFactory::open(result);
            written->readMetadata();
            const Exiv2::ExifData stored = written->exifData();
            const Exiv2::ByteOrder order = written->byteOrder();
            written.reset();
            add_png_exif_chunk(result, stored, order);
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
