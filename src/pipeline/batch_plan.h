#pragma once

#include <vector>

#include "tool_runner/chunk_progress.h"

// The most aligned images that one fusion run reads.
constexpr int BATCH_LIMIT = 40;

// Consecutive aligned images [first, first + size) fused into one batch image.
struct FusionBatch {
    int first;
    int size;
    StageRange range;
};

struct FusionPlan {
    // Empty when all images fit one fusion run.
    std::vector<FusionBatch> batches;
    // The fusion into the output: of the aligned images, or of the batch images when batched.
    StageRange final_range;
};

int batch_count(int image_count);

// Balanced batches: sizes differ by at most one, the larger ones last. Batches share the range
// 40 to 90 and the final fusion continues from where the last batch ended, so progress never
// goes back.
FusionPlan plan_fusion(int image_count);
