// The aligner's and the fuser's command lines, with every argument quoted as Windows programs
// split them.

#include "pipeline/command_lines.h"

#include <algorithm>
#include <cctype>

#include "pipeline/paths.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/tool_runner.h"

std::string quote_argument(const std::string& argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') {
                // 2n+1 backslashes before a quote give n backslashes and a literal quote.
                quoted.append(backslashes + 1, '\\');
            }
            backslashes = 0;
        }
        quoted += c;
    }
    // Backslashes before the closing quote are doubled so that they stay literal.
    quoted.append(backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::string file_argument_text(const std::string& path) {
    // A dash starts an option; an "@" names a response file whose lines the fuser reads as
    // arguments.
    const bool misread = !path.empty() && (path.front() == '-' || path.front() == '@');
    return misread ? "./" + path : path;
}

std::string file_argument(const std::string& path) {
    return quote_argument(file_argument_text(path));
}

bool fuser_reads_as_file(const std::string& path) {
    // "image.tif[2]" selects layer 2 of image.tif; nothing spelt otherwise makes it a file.
    return path.empty() || path.back() != ']' || path.find('[') == std::string::npos;
}

namespace {

void append_file_arguments(std::string& line, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        line += file_argument(path) + " ";
    }
}

}  // namespace

std::string alignment_command_line(const std::string& tool_dir,
                                   const std::vector<std::string>& inputs,
                                   const std::string& alignment_prefix, bool gpu, int scale) {
    std::string line = quote_argument(join_path(tool_dir, "align_image_stack")) + " -v ";
    if (gpu) {
        line += "--gpu ";
    }
    line += "--use-given-order -m -c 8 -C -g " + std::to_string(aligner_grid_size) + " -s " +
            std::to_string(scale) + " ";
    line += "-a " + file_argument(alignment_prefix) + " ";
    append_file_arguments(line, inputs);
    return line;
}

std::string fusion_command_line(const std::string& tool_dir, const std::vector<std::string>& images,
                                const std::string& output) {
    std::string line = quote_argument(join_path(tool_dir, "enfuse")) + " -v ";
    line +=
        "--exposure-weight=0.05 --saturation-weight=0.05 --contrast-weight=1 "
        "--contrast-edge-scale=0.3:3.0:3 --hard-mask ";
    // A stack is made for its detail, which the fuser's default JPEG quality (75) blurs away.
    std::string extension = extension_of(output);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".jpg" || extension == ".jpeg") {
        line += "--compression=" + std::to_string(jpeg_result_quality) + " ";
    }
    line += "-o " + file_argument(output) + " ";
    append_file_arguments(line, images);
    return line;
}

std::optional<std::size_t> input_past_command_line_limit(const std::string& tool_dir,
                                                         const std::vector<std::string>& inputs,
                                                         const std::string& alignment_prefix,
                                                         bool gpu) {
    const auto fits = [&](std::size_t count) {
        const std::vector<std::string> first(inputs.begin(),
                                             inputs.begin() + static_cast<long>(count));
        return command_line_fits(alignment_command_line(tool_dir, first, alignment_prefix, gpu));
    };
    if (fits(inputs.size())) {
        return std::nullopt;
    }
    // The most inputs that fit, by halves: the series may be thousands of frames.
    std::size_t fitting = 0;
    std::size_t too_many = inputs.size();
    while (too_many - fitting > 1) {
        const std::size_t middle = fitting + (too_many - fitting) / 2;
        (fits(middle) ? fitting : too_many) = middle;
    }
    return fitting;
}

std::string command_line_limit_refusal(const std::string& input) {
    return "ERR_UNSUPPORTED_PATH | " + printable_path(input) +
           " | the aligner's command line would pass the 32767 characters Windows starts a "
           "program with";
}
