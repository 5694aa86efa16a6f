#pragma once

#include "tool_runner/chunk_progress.h"

// What the aligner prints as it aligns this many frames, in the order it comes, each kind with
// the share of the run's time by which its last line has come (measured with the real tools on
// the example and on a 20 MP series: bench/tool_phases.py): control points found for each
// neighbouring pair, a few optimisation steps, and each aligned image saved.
ToolMilestones aligner_milestones(int frames);

// What the fuser prints as it fuses this many images: each image loaded, the blend mask made,
// each image's pyramids built and blended in, and the blended pyramid collapsed into the result.
ToolMilestones fuser_milestones(int images);
