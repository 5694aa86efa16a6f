#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a photograph's file says of itself beyond its pixels (EXIF, XMP, IPTC, its colour
// profile), read and written with exiv2: the fuser keeps none of it but the profile, and the
// result is to sort, face and credit like its frames.

// The first frame's metadata, read once, before the stack is made (the frame may be gone or
// replaced by then), into memory. Its XMP only where it holds at most max_copied_xmp_properties
// properties, in at most max_copied_xmp_bytes: the library's reading grows with the square of the
// properties (5000 take 0.1 s, 40000 7 s), its memory with the bytes (a 19 MB packet took 734
// MiB).
struct FrameMetadataContent;
struct FrameMetadata {
    std::shared_ptr<const FrameMetadataContent> content;  // nothing: nothing to copy
    // An XMP beyond the bounds: its properties and bytes; else 0.
    std::uint64_t xmp_left_out = 0;
    std::uint64_t xmp_bytes_left_out = 0;
    std::string unreadable;  // why it could not be read, or nothing
};
constexpr std::uint64_t max_copied_xmp_properties = 5000;
constexpr std::uint64_t max_copied_xmp_bytes = 2 << 20;

FrameMetadata read_frame_metadata(const std::string& frame);

// What of the first frame's metadata the result does not carry: why its maker note is left out
// (see maker_note.h), and what did not fit in the 64 KiB that a JPEG's segment holds (the
// library keeps a PNG's EXIF within the same).
struct MetadataLeftOut {
    std::string maker_note;                   // why, or nothing
    std::vector<std::string> exif_tags;       // the keys of the tags left out
    std::vector<std::string> xmp_properties;  // the properties left out, with all under them
    bool iptc = false;
};

// Writes the first frame's metadata into the fused result: its EXIF, but for the tags that
// describe the pixels (size, bits, compression, strips or tiles, the thumbnail, the colour
// profile), which stay as the result has them; its XMP, but for the same; and its IPTC. Orientation
// and resolution come with the EXIF. Only for TIFF, JPEG and PNG results from TIFF, JPEG or PNG
// frames; a frame with none of it leaves the result as it is. The result is written anew as a
// stream, beside itself, its metadata made in memory apart from it (a few kilobytes, whatever the
// result's size), and the copy renamed over it: the result is either as the fuser wrote it or whole
// with the metadata. The result is marked as a new rendition of the frame, stacked from
// frame_count frames (see rendition.h). Nothing, or why the metadata could not be copied.
std::optional<std::string> write_frame_metadata(const FrameMetadata& metadata,
                                                const std::string& result, int frame_count,
                                                MetadataLeftOut& left_out);

// The first frame whose colours differ from those of the frames before it; nothing where they
// all agree. The fuser blends the frames' numbers as they are and tags the result with the first
// frame's profile: frames of two colour spaces would give wrong colours. Colours are compared by
// what the profiles say (the same colourants, white and tone curves are one, whatever their
// bytes: see image_files/icc_profile.h); a TIFF, JPEG or PNG frame without a profile is sRGB, the
// convention of cameras and viewers, or Adobe RGB where its EXIF says so. Frames of other formats
// go with any.
std::optional<std::string> first_frame_of_another_profile(const std::vector<std::string>& frames);

// Whether the frame's profile is one that the fuser's PNG writer (libpng) refuses to embed, which
// it would find only when it writes the result.
bool png_writer_refuses_profile_of(const std::string& frame);
