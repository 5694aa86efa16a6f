// The front end: the command line read and checked, the inputs and the output looked at before
// anything runs, the stack started and the exit status set.

#include "front_end/arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "front_end/command_line_slips.h"
#include "front_end/usage.h"
#include "image_files/image_completeness.h"
#include "image_files/image_formats.h"
#include "metadata/frame_metadata.h"
#include "pipeline/command_lines.h"
#include "pipeline/focus_stack.h"
#include "pipeline/paths.h"
#include "pipeline/scratch_dir.h"
#include "pipeline/tool_names.h"
#include "platform/files/path_queries.h"
#include "platform/output/output_place.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/program_arguments.h"
#include "tool_runner/tool_runner.h"

namespace {

// The output's extension as the fuser tells formats apart: in any case.
std::string lowercase_extension(const std::string& path) {
    std::string extension = extension_of(path);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// An error about a path, which one line always holds.
void report_path(const char* error, const std::string& path) {
    write_error_line(std::string(error) + " | " + printable_path(path));
}

bool tools_beside(const std::string& program_path) {
    const std::string folder = parent_dir(program_path);
    return program_exists(join_path(folder, "align_image_stack")) &&
           program_exists(join_path(folder, "enfuse"));
}

// The whole seconds of a time in nanoseconds, rounded down (before 1970 too).
std::int64_t whole_seconds(std::int64_t ns) {
    constexpr std::int64_t second = 1000000000;
    return ns / second - (ns % second < 0 ? 1 : 0);
}

// Whether two modification times are one moment: to the nanosecond where both sides keep it, to
// the second where either keeps whole seconds only (SFTP, and so sshfs, drops the rest).
bool same_moment(std::int64_t first_ns, std::int64_t second_ns) {
    constexpr std::int64_t second = 1000000000;
    if (first_ns % second == 0 || second_ns % second == 0) {
        return whole_seconds(first_ns) == whole_seconds(second_ns);
    }
    return first_ns == second_ns;
}

// Another view of the same file (a bindfs or sshfs view of its folder, a share mounted twice)
// shows another device and inode: a file of the same size, written at the same moment and the
// same at both ends is taken for the same file.
bool same_content_and_stamp(const std::string& output, const std::string& input) {
    const std::optional<FileStamp> output_stamp = file_stamp(output);
    const std::optional<FileStamp> input_stamp = file_stamp(input);
    if (!output_stamp || !input_stamp || output_stamp->size != input_stamp->size ||
        !same_moment(output_stamp->modified_ns, input_stamp->modified_ns)) {
        return false;
    }
    constexpr std::size_t end_bytes = 64 * 1024;
    const std::uint64_t size = output_stamp->size;
    const std::uint64_t last = size > end_bytes ? size - end_bytes : 0;
    return read_file_part(output, 0, end_bytes) == read_file_part(input, 0, end_bytes) &&
           read_file_part(output, last, end_bytes) == read_file_part(input, last, end_bytes);
}

// Why the output cannot be written ("<error> | <output>[ | <detail>]"), or nothing when it can:
// checked before anything runs, as the fuser would find out only after the whole alignment, and
// a wrong output can cost an input.
std::string output_refusal(const std::string& output, const std::vector<std::string>& inputs) {
    const auto refusal = [&output](const char* error, const char* detail = "") {
        return std::string(error) + " | " + printable_path(output) + detail;
    };
    if (!nothing_or_regular_file(output) || !parent_folder_exists(output)) {
        return refusal("ERR_NO_SUCH_FILE");
    }
    for (const std::string& input : inputs) {
        if (same_file(output, input) || same_content_and_stamp(output, input)) {
            return refusal("ERR_OUTPUT_IS_INPUT");
        }
    }
    // The fuser writes in a folder beside the output, under names of the same length for every
    // run, in the format the output's extension names; it would refuse one it does not write
    // only after the whole alignment.
    const std::string sample_folder = "fst-00000000";
    if (!fuser_writes_extension(extension_of(partial_output_name(output, sample_folder)))) {
        return refusal("ERR_UNSUPPORTED_PATH");
    }
    // Radiance HDR holds floating-point samples only: the fuser refuses to write frames of whole
    // numbers into it, after the whole alignment.
    const std::string extension = lowercase_extension(output);
    const std::optional<ImageShape> first_frame = image_file_shape(inputs.front());
    if (extension == ".hdr" && first_frame && first_frame->bits < 32) {
        return refusal("ERR_UNSUPPORTED_PATH",
                       " | the fuser writes HDR only from frames of floating-point samples");
    }
    switch (output_placement(output)) {
        case OutputPlacement::refused:
            return refusal("ERR_OUTPUT_NOT_WRITABLE");
        case OutputPlacement::in_use:
            return refusal("ERR_OUTPUT_NOT_WRITABLE", " | in use by another program");
        default:
            break;
    }
    const std::string partial_output = join_path(join_path(parent_dir(output), sample_folder),
                                                 partial_output_name(output, sample_folder));
    if (!tools_can_be_led_to(partial_output)) {
        // Too deep as the host has known it: a line of its own form.
        const std::string why_not = why_tools_cannot_take_path(output);
        return why_not.empty() ? refusal("ERR_UNSUPPORTED_PATH")
                               : refusal("ERR_UNSUPPORTED_PATH", (" | " + why_not).c_str());
    }
    return "";
}

}  // namespace

bool input_readable(const std::string& path) {
    if (!file_opens_for_reading(path)) {
        report_path("ERR_NO_SUCH_FILE", path);
        return false;
    }
    return true;
}

bool read_gpu_switch(const std::string& text) {
    std::istringstream stream(text);
    bool gpu = false;
    stream >> gpu;
    return !stream.fail() && gpu;
}

std::string program_location(const std::string& first_argument) {
    // Started through PATH, the first argument is a bare name: it says nothing of the folder.
    // Started through a link, it names the link's folder, where the tools may not be.
    const bool names_folder =
        first_argument.find_first_of(system_path_style() == PathStyle::windows ? "/\\:" : "/") !=
        std::string::npos;
    if (names_folder && tools_beside(first_argument)) {
        return first_argument;
    }
    const std::string running = running_program_path();
    return running.empty() ? first_argument : running;
}

namespace {

// A command line that would cost a file if taken at its word: the host hears why; a person at a
// terminal learns how to call it, too.
void refuse_slip(const std::string& why) {
    write_error_line("ERR_INVALID_ARGUMENTS | " + why);
    if (standard_error_is_terminal()) {
        std::cerr << usage_text();
    }
}

}  // namespace

int run_front_end(int argc, const char* const* argv) {
    constexpr int min_arguments = 3;  // one input, the output, the GPU switch
    const std::string only_argument = argc == 2 ? argv[1] : "";
    if (only_argument == "--help" || only_argument == "--version") {
        std::cout << (only_argument == "--help" ? usage_text() : version_text());
        return 0;
    }
    if (argc - 1 < min_arguments) {
        // A host hears nothing, as before; a person at a terminal learns how to call it.
        if (standard_error_is_terminal()) {
            std::cerr << usage_text();
        }
        return 1;
    }
    // A path that lost characters on its way in may name some other file: refuse it before any
    // file is read or written.
    const int output_index = argc - 2;
    for (int i = 1; i <= output_index; ++i) {
        if (!argument_arrived_intact(argc, argv, i)) {
            report_path("ERR_NO_SUCH_FILE", argv[i]);
            return 1;
        }
    }
    const std::string switch_refusal = gpu_switch_refusal(argv[argc - 1]);
    if (!switch_refusal.empty()) {
        refuse_slip(switch_refusal);
        return 1;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < output_index; ++i) {
        if (!input_readable(argv[i])) {
            return 1;
        }
        inputs.emplace_back(argv[i]);
    }
    // A frame cut short (a card pulled out mid-write, a broken copy) would be aligned as far as it
    // goes and give a stack damaged where it ends, reported as a success.
    for (const std::string& input : inputs) {
        const std::uint64_t size = file_size(input).value_or(0);
        const ImageCompleteness completeness = check_image_completeness(
            [&input](std::uint64_t offset, std::size_t bytes) {
                return read_file_part(input, offset, bytes);
            },
            size);
        if (completeness == ImageCompleteness::incomplete) {
            write_error_line("ERR_DAMAGED_INPUT | " + printable_path(input) +
                             " | its structure does not reach its end: it is cut short or damaged");
            return 1;
        }
    }
    // A single input goes to the fuser as it is, and it must take the name as a file's.
    if (inputs.size() == 1 && !fuser_reads_as_file(inputs.front())) {
        report_path("ERR_UNSUPPORTED_PATH", inputs.front());
        return 1;
    }
    const bool gpu = read_gpu_switch(argv[argc - 1]);
    const std::string output = argv[output_index];
    const std::string refusal = output_refusal(output, inputs);
    if (!refusal.empty()) {
        write_error_line(refusal);
        return 1;
    }
    if (output_is_one_more_frame(output, inputs)) {
        refuse_slip("the output is one more frame of the series: " + printable_path(output));
        return 1;
    }
    if (const std::optional<std::string> frame = first_frame_of_another_profile(inputs)) {
        report_path("ERR_MIXED_COLOR_PROFILES", *frame);
        return 1;
    }
    // The result carries the first frame's profile, which libpng may refuse to write: the fuser
    // would fail only after the whole alignment.
    if (lowercase_extension(output) == ".png" && png_writer_refuses_profile_of(inputs.front())) {
        write_error_line("ERR_UNSUPPORTED_PATH | " + printable_path(output) +
                         " | the fuser cannot write a PNG with the first frame's colour profile "
                         "(HP's sRGB of 1998, which libpng refuses as incorrect): a TIFF or JPEG "
                         "output keeps it");
        return 1;
    }
    const std::string program = program_location(argv[0]);
    // A tool missing from the stacker's folder would fail when its turn came, after the whole
    // alignment for the fuser: told before anything runs, as the system's "no such file".
    for (const std::string tool : {"align_image_stack", "enfuse"}) {
        if (!program_exists(join_path(parent_dir(program), tool))) {
            std::string searched = printable_path(parent_dir(argv[0]));
            if (absolute_path(parent_dir(program)) != absolute_path(parent_dir(argv[0]))) {
                searched += " nor in " + printable_path(parent_dir(program));
            }
            write_note_line(tool + " is not in " + searched + ": the tools must be beside " +
                            "focus_stacker");
            write_error_line(os_error_message(2));
            return 1;
        }
    }
    // Its scratch folder as long as the tools take.
    const std::string longest_prefix(259, 'x');
    if (const std::optional<std::size_t> input =
            input_past_command_line_limit(parent_dir(program), inputs, longest_prefix, gpu)) {
        write_error_line(command_line_limit_refusal(inputs[*input]));
        return 1;
    }
    return focus_stack(program, inputs, output, gpu) ? 0 : 1;
}
