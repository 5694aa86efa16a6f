#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_files/image_header.h"
#include "tool_runner/chunk_progress.h"

// What the aligner prints as it aligns frames of this shape (when known) at this scale into these
// aligned images, in the order it comes: control points found for each neighbouring pair (half
// as the pair starts, whole once done, and between, the cells of its grid searched so far), the
// optimiser's iterations, each frame loaded, remapped and its aligned image saved (by its name,
// "saving a0003.tif", or its path: a line as each step begins, part-way through the frame's
// turn), and its last words.
// Each kind ends where a cost model of the frame count, the scale, the pixels and their depth,
// and the threads the aligner runs puts the end of its phase (fitted to the real tools:
// bench/fit_phase_model.py).
// heaps: how many heaps its threads keep between them where fewer than one each (0: one each).
ToolMilestones aligner_milestones(const std::vector<std::string>& aligned_images,
                                  const std::optional<ImageShape>& frame, int scale, int threads,
                                  int heaps = 0);

// What the fuser prints as it fuses these images (as the stacker gives them, file_argument): each
// image loaded, the blend mask made, each image's pyramids built and blended in, and the blended
// pyramid collapsed into the result; an image's loading and a pyramid count half as they start,
// whole once done. The first image's loading takes as long as first_image_weight later ones'
// (fuser_first_image_weight); otherwise the phases' shares depend on the image count alone, as
// every phase's cost grows with the pixels.
ToolMilestones fuser_milestones(const std::vector<std::string>& images,
                                double first_image_weight = 1.0);

// How many later images' loading the fuser's first image's takes, for aligned images of that
// shape, with a heap that reuses freed blocks up to that size (largest_block_a_tool_heap_reuses):
// about two where an image's buffers are within it (the first image's are mapped fresh, every
// later one's reuse them), one where each image's are mapped afresh.
double fuser_first_image_weight(const ImageShape& shape, std::uint64_t largest_reused_block);

// Per mille of the run, where each of the aligner's phases ends (control points, optimiser; the
// remapping and saving end the run), by the cost model; and per mille of that run that the
// optimiser takes for each good match the grid found (its time follows the control points, which
// depend on the frames' content, not only on their count and size).
struct AlignerShares {
    int control_points_end;
    int optimiser_end;
    double optimiser_per_mille_per_match;
    double seconds;  // the whole run, in the model's seconds
};
AlignerShares aligner_shares(int frames, double megapixels, int scale, int threads, int bits,
                             int heaps = 0);

// The aligner's run by the cost model, in the model's seconds (those of the machine it was fitted
// on), as aligner_milestones plans it; and a fusion's, as fuser_milestones does. Against what a
// run took of them on this machine, they foretell how soon the work of a later run is done.
double aligner_modelled_seconds(int frames, const std::optional<ImageShape>& frame, int scale,
                                int threads, int heaps = 0);
double fusion_modelled_seconds(int images, const std::optional<ImageShape>& shape,
                               double first_image_weight = 1.0);

// The fuser's time for a fusion of that many images, by the cost model, per megapixel of an
// image (the images of one run share a shape, so only the ratios between fusions matter); each
// fusion is a run of its own, with a first image of its own.
double fusion_cost(int images, double first_image_weight = 1.0);
