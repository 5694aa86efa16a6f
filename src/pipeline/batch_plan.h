#pragma once

// How a long series is fused in batches: which images each fusion reads, level by level, and each
// fusion's share of the progress.

#include <limits>
#include <vector>

#include "tool_runner/chunk_progress.h"

// The most aligned images that one fusion run reads, however much memory there is.
constexpr int BATCH_LIMIT = 40;

// Consecutive images [first, first + size) of a level fused into one image of the next level;
// or, where the level's images do not pair up, one image that goes on to the next level as it is
// (a fusion of one image would rewrite it whole, for nothing).
struct FusionBatch {
    int first;
    int size;
    StageRange range;
    bool passes_on = false;
};

// One level's fusions, in order. The first level reads the aligned images; each further level
// reads the images the one before wrote; the last level is one fusion, into the output.
using FusionLevel = std::vector<FusionBatch>;

struct FusionPlan {
    std::vector<FusionLevel> levels;
};

constexpr int unlimited_images = std::numeric_limits<int>::max();

// Balanced batches of at most images_per_fusion (and of at most BATCH_LIMIT aligned images):
// sizes differ by at most one, the larger ones last; where that would leave a batch of one image
// (an odd count in pairs), that image goes on to the next level as it is. A level whose images
// are more than one fusion can take is batched again. Where memory limits the fusions, the level
// before the last fuses only as many of its images as it must for the rest to go to the last
// fusion (8 images, 5 a fusion: a fusion of 4, then one of the other 4 and its image), so the
// plan runs the fewest fusions. With no memory limit this is one fusion of
// up to 40 images, or batches of at most 40 and one fusion of the batch images, whose fusions
// share the range 40 to 90 equally, and every later fusion what is left up to 98. Where memory
// shaped the plan, every fusion takes the part of 40 to 98 that the cost model gives its time
// (fusion_cost, its first image as long as first_image_weight later ones).
// Fusions follow each other, each with its exact share (the boundaries rounded, not the widths),
// so progress never goes back and moves through any number of fusions. Where up to
// fusions_at_once fusions of a level run side by side, balanced batches, as many as fill the
// rounds of fusions at once, are taken instead where the cost model finds them sooner done.
FusionPlan plan_fusion(int image_count, int images_per_fusion = unlimited_images,
                       double first_image_weight = 1.0, int fusions_at_once = 1);

// The most images any one fusion of the plan reads.
int largest_fusion(const FusionPlan& plan);

// The plan's time by the cost model (fusion_cost: each fusion's images, its first as long as
// first_image_weight later ones), per megapixel of an image, with up to fusions_at_once fusions
// of a level side by side, each started, in order, as soon as one before it has ended.
double plan_cost(const FusionPlan& plan, double first_image_weight = 1.0, int fusions_at_once = 1);
