#include "pipeline/batch_plan.h"

#include <algorithm>

namespace {

constexpr int fusion_start = 40;
constexpr int batched_share = 50;
constexpr int fusion_end = 98;

FusionLevel balanced_batches(int image_count, int largest) {
    const int batches = (image_count - 1) / largest + 1;
    FusionLevel level;
    int remaining = image_count;
    for (int left = batches; left > 0; --left) {
        const int size = remaining / left;
        level.push_back(FusionBatch{image_count - remaining, size, {0, 0}});
        remaining -= size;
    }
    return level;
}

}  // namespace

FusionPlan plan_fusion(int image_count, int images_per_fusion) {
    // Fewer than two images a fusion would never end: pairs are the least that joins anything.
    const int fits = std::max(images_per_fusion, 2);
    const int largest_batch = std::min(fits, BATCH_LIMIT);
    FusionPlan plan;
    int count = image_count;
    while (count > (plan.levels.empty() ? largest_batch : fits)) {
        plan.levels.push_back(balanced_batches(count, largest_batch));
        count = static_cast<int>(plan.levels.back().size());
    }
    plan.levels.push_back(FusionLevel{FusionBatch{0, count, {0, 0}}});

    int from = fusion_start;
    std::size_t level_index = 0;
    if (plan.levels.size() > 1) {
        FusionLevel& first = plan.levels.front();
        const int span = batched_share / static_cast<int>(first.size());
        for (FusionBatch& batch : first) {
            batch.range = {from, from + span};
            from += span;
        }
        level_index = 1;
    }
    int later_runs = 0;
    for (std::size_t i = level_index; i < plan.levels.size(); ++i) {
        later_runs += static_cast<int>(plan.levels[i].size());
    }
    const int start = from;
    int run = 0;
    for (std::size_t i = level_index; i < plan.levels.size(); ++i) {
        for (FusionBatch& batch : plan.levels[i]) {
            const int end = start + (fusion_end - start) * (run + 1) / later_runs;
            batch.range = {from, end};
            from = end;
            ++run;
        }
    }
    return plan;
}
