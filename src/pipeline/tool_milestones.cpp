#include "pipeline/tool_milestones.h"

#include "pipeline/command_lines.h"
#include "pipeline/paths.h"

// The shares below lie between those measured on the example (1600x900, 8 bits), where finding
// control points takes longest, and on a 20 MP 16-bit series, where remapping, saving and loading
// the large images do.

// The optimiser's steps do not depend on the frame count: two strategies, twice.
constexpr int optimisation_steps = 4;

ToolMilestones aligner_milestones(const std::vector<std::string>& aligned_images) {
    const int frames = static_cast<int>(aligned_images.size());
    // The aligner names each image it saves by its file name; another version may give the path.
    std::vector<std::string> names;
    for (const std::string& image : aligned_images) {
        names.push_back(file_name_of(image));
        names.push_back(image);
    }
    return {
        {"Creating control points between ", {}, frames - 1, 270, true},
        {"Optimizing Variables", {}, optimisation_steps, 430},
        {"saving ", names, frames, 1000},
    };
}

ToolMilestones fuser_milestones(const std::vector<std::string>& images) {
    const int count = static_cast<int>(images.size());
    std::vector<std::string> names;
    for (const std::string& image : images) {
        names.push_back(file_argument_text(image));
    }
    return {
        {"enfuse: info: loading next image: ", names, count, 650},
        {"enfuse: info: creating hard blend mask", {}, 1, 700},
        // Two per image: its mask's and the blend's so far.
        {"enfuse: info: generating Gaussian pyramid", {}, 2 * count, 950},
        {"enfuse: info: collapsing Laplacian pyramid", {}, 1, 1000},
    };
}
