#pragma once

#include <string>
#include <vector>

#include "tool_runner/chunk_progress.h"

// What the aligner prints as it aligns frames into these aligned images, in the order it comes,
// each kind with the share of the run's time by which its last line has come (measured with the
// real tools: bench/tool_phases.py): control points found for each neighbouring pair (counted
// once the pair is done), a few optimisation steps, and each aligned image saved (by its name,
// "saving a0003.tif", or its path).
ToolMilestones aligner_milestones(const std::vector<std::string>& aligned_images);

// What the fuser prints as it fuses these images (as the stacker gives them, file_argument):
// each image loaded, the blend mask made, each image's pyramids built and blended in, and the
// blended pyramid collapsed into the result.
ToolMilestones fuser_milestones(const std::vector<std::string>& images);
