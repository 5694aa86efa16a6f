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

// Writes the first frame's metadata into the fused result: its EXIF, but for the tags that
// describe the pixels (size, bits, compression, strips or tiles, the thumbnail, the colour
// profile), which stay as the result has them; its XMP, but for the same; and its IPTC. Orientation
// and resolution come with the EXIF. Only for TIFF, JPEG and PNG results from TIFF, JPEG or PNG
// frames; a frame with none of it leaves the result as it is. The library writes a new file beside
// the result and renames it over the result, so the result is either as the fuser wrote it or whole
// with the metadata. The result is marked as a new rendition of the frame, stacked from
// frame_count frames (see rendition.h). A maker note that would not read as the camera wrote it
// is left out (see maker_note.h), and maker_note_left_out says why. Nothing, or why the metadata
// could not be copied.
std::optional<std::string> write_frame_metadata(const FrameMetadata& metadata,
                                                const std::string& result, int frame_count,
                                                std::string& maker_note_left_out);

// The colour profile embedded in a TIFF, JPEG or PNG image (its ICC bytes); empty where it has
// none or is of another format or cannot be read.
std::string embedded_color_profile(const std::string& image);

// The first frame whose embedded colour profile differs from the one the frames before it carry
// (frames without a profile go with any); nothing where they all agree. The fuser blends the
// frames' numbers as they are and tags the result with the first frame's profile: frames of two
// profiles would give wrong colours.
std::optional<std::string> first_frame_of_another_profile(const std::vector<std::string>& frames);
