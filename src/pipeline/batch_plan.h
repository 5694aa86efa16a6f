#pragma once

#include <limits>
#include <vector>

#include "tool_runner/chunk_progress.h"

// The most aligned images that one fusion run reads, however much memory there is.
constexpr int BATCH_LIMIT = 40;

// Consecutive images [first, first + size) of a level fused into one image of the next level.
struct FusionBatch {
    int first;
    int size;
    StageRange range;
};

// One level's fusions, in order. The first level reads the aligned images; each further level
// reads the images the one before wrote; the last level is one fusion, into the output.
using FusionLevel = std::vector<FusionBatch>;

struct FusionPlan {
    std::vector<FusionLevel> levels;
};

constexpr int unlimited_images = std::numeric_limits<int>::max();

// Balanced batches of at most images_per_fusion (and of at most BATCH_LIMIT aligned images):
// sizes differ by at most one, the larger ones last. A level whose images are more than one
// fusion can take is batched again. With no memory limit this is one fusion of up to 40 images,
// or batches of at most 40 and one fusion of the batch images. The first level's batches share
// the range 40 to 90 (50 / batches each); every later fusion shares what is left up to 98, one
// after the other, so progress never goes back.
FusionPlan plan_fusion(int image_count, int images_per_fusion = unlimited_images);
