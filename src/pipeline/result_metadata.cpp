// The first frame's metadata written into the result, and what the host is told of it.

#include "pipeline/result_metadata.h"

#include "tool_runner/host_lines.h"

namespace {

std::string listed(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

}  // namespace

void write_result_metadata(const FrameMetadata& first_frame, const std::string& result_path,
                           int frame_count, const std::string& output) {
    MetadataLeftOut left_out;
    const std::optional<std::string> why =
        write_frame_metadata(first_frame, result_path, frame_count, left_out);
    const std::string shown_output = printable_path(output);
    if (why) {
        write_note_line("the first frame's metadata could not be written into " + shown_output +
                        ": " + *why);
        return;
    }
    if (first_frame.xmp_bytes_left_out > 0) {
        write_note_line("the first frame's XMP (" + std::to_string(first_frame.xmp_left_out) +
                        " properties, " + std::to_string(first_frame.xmp_bytes_left_out) +
                        " bytes) is more than the " + std::to_string(max_copied_xmp_properties) +
                        " properties or " + std::to_string(max_copied_xmp_bytes) +
                        " bytes copied: " + shown_output + " carries its EXIF and IPTC without it");
    }
    if (!left_out.maker_note.empty()) {
        write_note_line("the first frame's maker note is left out of " + shown_output + ": " +
                        left_out.maker_note);
    }
    if (!left_out.exif_tags.empty()) {
        write_note_line("the first frame's EXIF is more than the 64 KiB that " + shown_output +
                        " carries of it: it goes without " + listed(left_out.exif_tags));
    }
    if (!left_out.xmp_properties.empty()) {
        write_note_line("the first frame's XMP is more than the 64 KiB that " + shown_output +
                        " carries of it: it goes without " + listed(left_out.xmp_properties));
    }
    if (left_out.iptc) {
        write_note_line("the first frame's IPTC is more than the 64 KiB that " + shown_output +
                        " carries of it: it goes without it");
    }
}
