#include "pipeline/tool_milestones.h"

// The shares below lie between those measured on the example (1600x900, 8 bits), where finding
// control points takes longest, and on a 20 MP 16-bit series, where remapping, saving and loading
// the large images do.

// The optimiser's steps do not depend on the frame count: two strategies, twice.
constexpr int optimisation_steps = 4;

ToolMilestones aligner_milestones(int frames) {
    return {
        {"Creating control points between", frames - 1, 270},
        {"Optimizing Variables", optimisation_steps, 430},
        // "saving a0003.tif": the aligned image's name.
        {"", frames, 1000},
    };
}

ToolMilestones fuser_milestones(int images) {
    return {
        // "loading next image: .../a0003.tif": the image's name.
        {"", images, 650},
        {"creating hard blend mask", 1, 700},
        // Two per image: its mask's and the blend's so far.
        {"generating Gaussian pyramid", 2 * images, 950},
        {"collapsing Laplacian pyramid", 1, 1000},
    };
}
