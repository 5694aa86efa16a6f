// The first frame's metadata written into the result, and what the host is told of it.

#include "pipeline/result_metadata.h"

#include "tool_runner/host_lines.h"

void write_result_metadata(const FrameMetadata& first_frame, const std::string& result_path,
                           int frame_count, const std::string& output) {
    std::string maker_note_left_out;
    const std::optional<std::string> why =
        write_frame_metadata(first_frame, result_path, frame_count, maker_note_left_out);
    if (why) {
        write_note_line("the first frame's metadata could not be written into " +
                        printable_path(output) + ": " + *why);
    }
    if (!why && first_frame.xmp_bytes_left_out > 0) {
        write_note_line("the first frame's XMP (" + std::to_string(first_frame.xmp_left_out) +
                        " properties, " + std::to_string(first_frame.xmp_bytes_left_out) +
                        " bytes) is more than the " + std::to_string(max_copied_xmp_properties) +
                        " properties or " + std::to_string(max_copied_xmp_bytes) +
                        " bytes copied: " + printable_path(output) +
                        " carries its EXIF and IPTC without it");
    }
    if (!why && !maker_note_left_out.empty()) {
        write_note_line("the first frame's maker note is left out of " + printable_path(output) +
                        ": " + maker_note_left_out);
    }
}
