#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The tool command lines are single strings in the form Windows programs split into arguments.

// A double quote, the argument, a double quote. Double quotes inside the argument, and the
// backslashes before them or before the closing quote, are escaped so that the argument always
// reaches the tool whole; an argument that needs no escaping is inserted verbatim.
std::string quote_argument(const std::string& argument);

// A path where a tool expects a file name, quoted. One that begins with a dash or an "@" is
// given as "./" and the path: the same file, which the tool cannot take for one of its options
// or for a response file.
std::string file_argument(const std::string& path);

// The path as the tool receives it in file_argument: the path, or "./" and the path.
std::string file_argument_text(const std::string& path);

// False for a path that the fuser, given it as an image, would read as something else: one that
// ends in a layer selection ("shot.tif[2]", "x[a]"). The aligner takes such names as they are.
bool fuser_reads_as_file(const std::string& path);

// The aligner finds control points on images scaled down by 2^scale; 2 unless the frames are too
// small for it.
constexpr int default_aligner_scale = 2;

// The aligner looks for control points in each cell of a grid of this many cells a side.
constexpr int aligner_grid_size = 20;

// The alignment run over all inputs; aligned images are written to alignment_prefix + "0000.tif",
// ... The line ends with a space.
std::string alignment_command_line(const std::string& tool_dir,
                                   const std::vector<std::string>& inputs,
                                   const std::string& alignment_prefix, bool gpu,
                                   int scale = default_aligner_scale);

// The fusion of the images into output (a JPEG output at jpeg_result_quality). The line ends with
// a space.
constexpr int jpeg_result_quality = 95;
std::string fusion_command_line(const std::string& tool_dir, const std::vector<std::string>& images,
                                const std::string& output);

// The index of the input at which the aligner's command line (for aligned images named from
// alignment_prefix) would pass what the system starts a program with, or nothing when the whole
// series fits: the system would refuse it, or, under Wine, cut it short and leave the last frames
// out.
std::optional<std::size_t> input_past_command_line_limit(const std::string& tool_dir,
                                                         const std::vector<std::string>& inputs,
                                                         const std::string& alignment_prefix,
                                                         bool gpu);

// The error line's message for that input.
std::string command_line_limit_refusal(const std::string& input);
