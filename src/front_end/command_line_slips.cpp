// Slips of the command line that would cost a file (a forgotten GPU switch, a last frame taken
// for the output), told before anything runs.

#include "front_end/command_line_slips.h"

#include <algorithm>
#include <cctype>

#include "image_files/image_formats.h"
#include "pipeline/paths.h"
#include "platform/files/path_queries.h"
#include "tool_runner/host_lines.h"

namespace {

// Digits go wherever they stand, so shot_012.tif and shot_013.tif both become shot_.tif.
std::string without_digits(std::string name) {
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](unsigned char c) { return std::isdigit(c) != 0; }),
               name.end());
    return name;
}

bool same_shape(const ImageShape& first, const ImageShape& second) {
    return first.width == second.width && first.height == second.height &&
           first.channels == second.channels && first.bits == second.bits;
}

}  // namespace

std::string gpu_switch_refusal(const std::string& last_argument) {
    // The two plain values pass before the disk is asked, so a folder that happens to be named 1
    // does not matter.
    if (last_argument == "0" || last_argument == "1" ||
        (!path_exists(last_argument) && !is_image_extension(extension_of(last_argument)))) {
        return "";
    }
    return "the last argument is the GPU switch, 0 or 1, not a file: " +
           printable_path(last_argument);
}

bool output_is_one_more_frame(const std::string& output, const std::vector<std::string>& inputs) {
    const std::string name = file_name_of(output);
    // Without this, out.tif would match an input named out1.tif once the digits are gone.
    if (name == without_digits(name)) {
        return false;
    }
    const std::optional<ImageShape> output_shape = image_file_shape(output);
    if (!output_shape) {
        return false;
    }
    const std::string folder = parent_dir(output);
    return std::any_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
        // Names are compared first, so only a likely match has its header read.
        if (without_digits(file_name_of(input)) != without_digits(name) ||
            !same_file(parent_dir(input), folder)) {
            return false;
        }
        const std::optional<ImageShape> input_shape = image_file_shape(input);
        return input_shape && same_shape(*input_shape, *output_shape);
    });
}
