#pragma once

// The first frame's metadata written into the fused result, and a NOTE line for what could not
// be written, or was left out.

#include <string>

#include "metadata/frame_metadata.h"

// The result at result_path, stacked from frame_count frames, is to become the output.
void write_result_metadata(const FrameMetadata& first_frame, const std::string& result_path,
                           int frame_count, const std::string& output);
