#pragma once

#include <string>
#include <vector>

// Slips of the command line that would cost a file if taken at their word, told before anything
// runs.

// Why the last argument cannot be the GPU switch, or empty where it may be: one that names an
// existing file or folder, or ends in an image file's extension, is an output or a frame, and the
// switch was forgotten ("frame_00.tif frame_01.tif out.tif" would take frame_01.tif for the
// output). "0", "1" and other words keep their meaning.
std::string gpu_switch_refusal(const std::string& last_argument);

// Whether an existing output is one more frame of the series rather than an earlier result: in
// an input's folder, of its format and image size, and named like it but for its digits (a
// shell's glob with no output after it: "shoot/*.tif 1" names the last frame as the output). A
// re-run's earlier result, named otherwise or cut to the aligned area, is not.
bool output_is_one_more_frame(const std::string& output, const std::vector<std::string>& inputs);
