#include "pipeline/batch_plan.h"

namespace {

constexpr int fusion_start = 40;
constexpr int batched_share = 50;
constexpr int fusion_end = 98;

}  // namespace

int batch_count(int image_count) {
    return (image_count - 1) / BATCH_LIMIT + 1;
}

FusionPlan plan_fusion(int image_count) {
    const int batches = batch_count(image_count);
    FusionPlan plan{{}, {fusion_start, fusion_end}};
    if (batches == 1) {
        return plan;
    }
    const int span = batched_share / batches;
    int remaining = image_count;
    int from = fusion_start;
    for (int left = batches; left > 0; --left) {
        const int size = remaining / left;
        plan.batches.push_back(FusionBatch{image_count - remaining, size, {from, from + span}});
        remaining -= size;
        from += span;
    }
    plan.final_range.from = from;
    return plan;
}
